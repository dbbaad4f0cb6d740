// A reply while it streams: one text node that each delta extends by its
// new piece, so a long reply is not laid out anew for every event. A text
// that does not continue the shown one (a reset) replaces it.
import { defineComponent, h, onMounted, ref, watch } from 'vue';

export default defineComponent({
  name: 'StreamingText',
  props: { text: { type: String, required: true } },
  setup(props) {
    const el = ref<HTMLElement | null>(null);
    let node: Text | null = null;
    let shown = '';
    function sync(next: string): void {
      if (!el.value) return;
      if (!node) {
        node = document.createTextNode('');
        el.value.appendChild(node);
      }
      if (next.startsWith(shown)) node.appendData(next.slice(shown.length));
      else node.data = next;
      shown = next;
    }
    onMounted(() => sync(props.text));
    watch(() => props.text, sync);
    return () => h('div', { ref: el, class: 'streaming' });
  },
});
