import { defineConfig } from "vite";
import vue from "@vitejs/plugin-vue";

// One script and one stylesheet under /assets/: the shell embeds exactly these three files.
export default defineConfig({
  plugins: [vue()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: "happy-dom",
    include: ["tests/**/*.test.js"],
  },
});
