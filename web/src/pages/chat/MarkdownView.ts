// Renders a reply's Markdown as elements and text nodes only (never HTML
// text); a link opens in the system browser through the shell's opener.
import { computed, defineComponent, h, type VNode } from 'vue';
import { shell } from '../../ipc';
import { parseMarkdown, type Block, type Inline } from './markdown';

function inline(nodes: Inline[]): (VNode | string)[] {
  return nodes.map((n) => {
    switch (n.kind) {
      case 'text': return n.text;
      case 'code': return h('code', n.text);
      case 'strong': return h('strong', inline(n.children));
      case 'em': return h('em', inline(n.children));
      case 'image': return h('img', { src: n.src, alt: n.alt, class: 'reply-image' });
      case 'link':
        return h('a', {
          href: n.href,
          rel: 'noreferrer',
          onClick: (e: MouseEvent) => {
            e.preventDefault();
            void shell.opener_open_url(n.href).catch(() => undefined);
          },
        }, inline(n.children));
    }
  });
}

function block(b: Block): VNode {
  switch (b.kind) {
    case 'paragraph': return h('p', inline(b.children));
    case 'heading': return h(`h${Math.min(6, b.level + 2)}`, inline(b.children));
    case 'code': return h('pre', { class: 'code' }, [h('code', b.text)]);
    case 'list': return h(b.ordered ? 'ol' : 'ul', b.items.map((item) => h('li', inline(item))));
    case 'quote': return h('blockquote', inline(b.children));
  }
}

export default defineComponent({
  name: 'MarkdownView',
  props: { source: { type: String, required: true } },
  setup(props) {
    const blocks = computed(() => parseMarkdown(props.source));
    return () => h('div', { class: 'markdown' }, blocks.value.map(block));
  },
});
