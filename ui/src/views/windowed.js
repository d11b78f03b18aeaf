import { computed, onMounted, onUnmounted, ref, watch } from "vue";

// Rows drawn beyond each edge of the view, so that scrolling and Tab find the next card drawn.
export const OVERSCAN = 8;

// The rows [start, end) of a list of `count` rows, each `pitch` pixels apart, that meet the
// view: `top` is the list's top edge measured from the view's top edge (negative once scrolled
// past), `height` the view's height.
export function visibleRange(count, pitch, top, height) {
  const first = Math.max(0, Math.floor(-top / pitch) - OVERSCAN);
  const last = Math.min(count, Math.ceil((height - top) / pitch) + OVERSCAN);
  return [Math.min(first, last), last];
}

function scrollParent(el) {
  for (let p = el?.parentElement; p; p = p.parentElement) {
    if (/(auto|scroll)/.test(getComputedStyle(p).overflowY)) return p;
  }
  return null;
}

// Draws only the rows of a long list that are in view. The rows are of one height and evenly
// spaced; `list` is the element that holds them (each row marked with the attribute data-row),
// `count` the number of rows. Returns the reactive range, the pitch from one row's top to the
// next one's and the height of the whole list, both measured on the rows drawn.
export function useWindowed(list, count, guess) {
  const range = ref([0, Math.min(count(), 2 * OVERSCAN)]);
  const pitch = ref(guess);
  const rowHeight = ref(guess);
  const height = computed(() => Math.max(0, count() * pitch.value - (pitch.value - rowHeight.value)));
  let scroller = null;

  function measure(el) {
    const [first, second] = el.querySelectorAll("[data-row]");
    if (!first?.offsetHeight) return;
    rowHeight.value = first.offsetHeight;
    if (second) pitch.value = second.getBoundingClientRect().top - first.getBoundingClientRect().top;
  }

  function update() {
    const el = list.value;
    if (el) measure(el);
    const view = scroller?.getBoundingClientRect() ?? { top: 0, height: window.innerHeight };
    const top = el ? el.getBoundingClientRect().top - view.top : 0;
    const [start, end] = visibleRange(count(), pitch.value, top, view.height);
    if (start !== range.value[0] || end !== range.value[1]) range.value = [start, end];
  }

  // Focus moving to a card scrolls it into view at once; drawing its neighbours then, not at the
  // next scroll event, lets a quick Tab find the next card already drawn.
  function listen(on) {
    scroller?.[on ? "addEventListener" : "removeEventListener"]("scroll", update, { passive: true });
    scroller?.[on ? "addEventListener" : "removeEventListener"]("focusin", update);
  }

  watch([list, count], () => {
    listen(false);
    scroller = scrollParent(list.value);
    listen(true);
    update();
  }, { flush: "post" });

  onMounted(() => {
    window.addEventListener("resize", update);
  });
  onUnmounted(() => {
    window.removeEventListener("resize", update);
    listen(false);
  });

  return { range, pitch, height };
}
