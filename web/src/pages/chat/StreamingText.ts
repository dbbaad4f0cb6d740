// A reply while it streams. It reads the message's text itself, once a
// frame, so that neither the conversation nor this view renders anew per
// event; the new piece extends the last text node, and a long reply goes on
// in a new block after a line break, so that a frame lays out only the
// block still growing. A text that does not continue the shown one (a
// reset) replaces it.
import { defineComponent, h, onBeforeUnmount, onMounted, ref, watch, type PropType } from 'vue';

// Characters a block takes before the next line break starts another.
const blockChars = 2048;

export default defineComponent({
  name: 'StreamingText',
  props: { message: { type: Object as PropType<{ content: string }>, required: true } },
  setup(props) {
    const el = ref<HTMLElement | null>(null);
    let block: HTMLElement | null = null;
    let node: Text | null = null;
    let shown = '';
    let frame = 0;

    function newBlock(): void {
      block = document.createElement('div');
      node = document.createTextNode('');
      block.appendChild(node);
      el.value?.appendChild(block);
    }

    function append(piece: string): void {
      while (piece.length > 0) {
        if (!node) newBlock();
        const cut = (node?.length ?? 0) >= blockChars ? piece.indexOf('\n') : -1;
        if (cut < 0) {
          node?.appendData(piece);
          return;
        }
        node?.appendData(piece.slice(0, cut));
        piece = piece.slice(cut + 1);
        newBlock();
      }
    }

    function sync(): void {
      frame = 0;
      if (!el.value) return;
      const next = props.message.content;
      if (next.startsWith(shown)) {
        append(next.slice(shown.length));
      } else {
        el.value.replaceChildren();
        node = null;
        append(next);
      }
      shown = next;
    }

    onMounted(sync);
    watch(() => props.message.content, () => {
      if (!frame) frame = requestAnimationFrame(sync);
    });
    onBeforeUnmount(() => cancelAnimationFrame(frame));
    return () => h('div', { ref: el, class: 'streaming' });
  },
});
