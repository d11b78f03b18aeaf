import { computed, onMounted, onUnmounted, ref, watch } from "vue";

// Rows drawn beyond each edge of the view, so that scrolling and Tab find the next card drawn.
export const OVERSCAN = 8;

// One row taller than the rest: none.
const EVEN = { at: -1, extra: 0 };

// The rows [start, end) of a list of `count` rows, each `pitch` pixels apart, that meet the
// view: `top` is the list's top edge measured from the view's top edge (negative once scrolled
// past), `height` the view's height. One row, `tall.at`, may be `tall.extra` pixels taller.
export function visibleRange(count, pitch, top, height, tall = EVEN) {
  // A place in the list as it would be without the tall row's extra height, taken out at `from`:
  // at the tall row's top for the view's top edge, at its bottom for the view's bottom edge, so
  // that a view edge within the tall row finds that row.
  const even = (y, from) => y - Math.min(Math.max(y - from, 0), tall.extra);
  const first = Math.max(0, Math.floor(even(-top, tall.at * pitch) / pitch) - OVERSCAN);
  const last = Math.min(count, Math.ceil(even(height - top, (tall.at + 1) * pitch) / pitch) + OVERSCAN);
  return [Math.min(first, last), last];
}

function scrollParent(el) {
  for (let p = el?.parentElement; p; p = p.parentElement) {
    if (/(auto|scroll)/.test(getComputedStyle(p).overflowY)) return p;
  }
  return null;
}

// Draws only the rows of a long list that are in view. The rows are evenly spaced and of one
// height, but for the row whose index `tall` answers (-1 for none), which may be taller; `list` is
// the element that holds them (each row marked with the attribute data-row), `count` the number
// of rows. Returns the reactive range, the pitch from one row's top to the next one's, the height
// of the whole list, all measured on the rows drawn, and the top of a row within the list.
export function useWindowed(list, count, guess, tall = () => -1) {
  const range = ref([0, Math.min(count(), 2 * OVERSCAN)]);
  const pitch = ref(guess);
  const rowHeight = ref(guess);
  const extra = ref(0);
  const tallRow = () => ({ at: tall(), extra: tall() >= 0 ? extra.value : 0 });
  const height = computed(() =>
    Math.max(0, count() * pitch.value + tallRow().extra - (pitch.value - rowHeight.value)),
  );
  const rowTop = (at) => at * pitch.value + (at > tallRow().at ? tallRow().extra : 0);
  let scroller = null;

  // Measured on a row of the common height and the one after it; the tall row, when drawn, gives
  // its extra height.
  function measure(el) {
    const rows = el.querySelectorAll("[data-row]");
    const tallAt = tall() - range.value[0];
    const first = rows[tallAt === 0 ? 1 : 0];
    if (!first?.offsetHeight) return;
    rowHeight.value = first.offsetHeight;
    const second = first.nextElementSibling;
    if (second?.hasAttribute("data-row")) pitch.value = second.getBoundingClientRect().top - first.getBoundingClientRect().top;
    if (rows[tallAt]) extra.value = rows[tallAt].offsetHeight - rowHeight.value;
  }

  function update() {
    const el = list.value;
    if (el) measure(el);
    const view = scroller?.getBoundingClientRect() ?? { top: 0, height: window.innerHeight };
    const top = el ? el.getBoundingClientRect().top - view.top : 0;
    const [start, end] = visibleRange(count(), pitch.value, top, view.height, tallRow());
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
  // A row that grows or shrinks moves the rows after it.
  watch(tall, update, { flush: "post" });

  onMounted(() => {
    window.addEventListener("resize", update);
  });
  onUnmounted(() => {
    window.removeEventListener("resize", update);
    listen(false);
  });

  return { range, pitch, height, rowTop };
}
