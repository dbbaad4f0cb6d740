// The Markdown of the agent's replies, read into a small tree that the page
// renders as elements and text nodes: raw HTML stays text, links keep only
// http, https and mailto addresses (the system browser opens them), and an
// image is shown only from a data: address; any other image is its link.

export type Inline =
  | { kind: 'text'; text: string }
  | { kind: 'code'; text: string }
  | { kind: 'strong' | 'em'; children: Inline[] }
  | { kind: 'link'; href: string; children: Inline[] }
  | { kind: 'image'; src: string; alt: string };

export type Block =
  | { kind: 'paragraph'; children: Inline[] }
  | { kind: 'heading'; level: number; children: Inline[] }
  | { kind: 'code'; text: string; lang: string }
  | { kind: 'list'; ordered: boolean; items: Inline[][] }
  | { kind: 'quote'; children: Inline[] };

export function safeHref(href: string): string | null {
  try {
    const url = new URL(href);
    return ['http:', 'https:', 'mailto:'].includes(url.protocol) ? url.href : null;
  } catch {
    return null;
  }
}

export function safeImage(src: string): string | null {
  return /^data:image\/(png|jpeg|gif|webp);base64,[A-Za-z0-9+/=]+$/.test(src) ? src : null;
}

const inlinePattern = /(`+)([\s\S]*?)\1|\*\*([\s\S]+?)\*\*|__([\s\S]+?)__|\*([^*\s][^*]*?)\*|!\[([^\]]*)\]\(([^)\s]+)\)|\[([^\]]+)\]\(([^)\s]+)\)|<(https?:\/\/[^>\s]+)>/g;

export function parseInline(source: string): Inline[] {
  const out: Inline[] = [];
  let last = 0;
  const push = (text: string) => {
    if (!text) return;
    const prev = out[out.length - 1];
    if (prev?.kind === 'text') prev.text += text;
    else out.push({ kind: 'text', text });
  };
  for (const m of source.matchAll(inlinePattern)) {
    const at = m.index ?? 0;
    push(source.slice(last, at));
    last = at + m[0].length;
    if (m[1] !== undefined) out.push({ kind: 'code', text: m[2] ?? '' });
    else if (m[3] !== undefined || m[4] !== undefined) out.push({ kind: 'strong', children: parseInline(m[3] ?? m[4] ?? '') });
    else if (m[5] !== undefined) out.push({ kind: 'em', children: parseInline(m[5]) });
    else if (m[7] !== undefined) {
      const src = safeImage(m[7]);
      const href = safeHref(m[7]);
      if (src) out.push({ kind: 'image', src, alt: m[6] ?? '' });
      else if (href) out.push({ kind: 'link', href, children: [{ kind: 'text', text: m[6] || href }] });
      else push(m[0]);
    } else if (m[9] !== undefined) {
      const href = safeHref(m[9]);
      if (href) out.push({ kind: 'link', href, children: parseInline(m[8] ?? '') });
      else push(m[0]);
    } else if (m[10] !== undefined) {
      const href = safeHref(m[10]);
      if (href) out.push({ kind: 'link', href, children: [{ kind: 'text', text: m[10] }] });
      else push(m[0]);
    }
  }
  push(source.slice(last));
  return out;
}

export function parseMarkdown(source: string): Block[] {
  const lines = source.replace(/\r\n?/g, '\n').split('\n');
  const blocks: Block[] = [];
  let paragraph: string[] = [];
  const flush = () => {
    if (paragraph.length > 0) blocks.push({ kind: 'paragraph', children: parseInline(paragraph.join('\n')) });
    paragraph = [];
  };
  for (let i = 0; i < lines.length; ++i) {
    const line = lines[i] ?? '';
    const fence = /^\s*(```|~~~)\s*([\w+-]*)\s*$/.exec(line);
    if (fence) {
      flush();
      const body: string[] = [];
      for (++i; i < lines.length && !new RegExp(`^\\s*${fence[1]}\\s*$`).test(lines[i] ?? ''); ++i) body.push(lines[i] ?? '');
      blocks.push({ kind: 'code', text: body.join('\n'), lang: fence[2] ?? '' });
      continue;
    }
    const heading = /^(#{1,6})\s+(.*)$/.exec(line);
    if (heading) {
      flush();
      blocks.push({ kind: 'heading', level: heading[1]?.length ?? 1, children: parseInline(heading[2] ?? '') });
      continue;
    }
    const item = /^\s*([-*+]|\d+[.)])\s+(.*)$/.exec(line);
    if (item) {
      flush();
      const ordered = /\d/.test(item[1] ?? '');
      const prev = blocks[blocks.length - 1];
      if (prev?.kind === 'list' && prev.ordered === ordered) prev.items.push(parseInline(item[2] ?? ''));
      else blocks.push({ kind: 'list', ordered, items: [parseInline(item[2] ?? '')] });
      continue;
    }
    const quote = /^\s*>\s?(.*)$/.exec(line);
    if (quote) {
      flush();
      blocks.push({ kind: 'quote', children: parseInline(quote[1] ?? '') });
      continue;
    }
    if (line.trim() === '') flush();
    else paragraph.push(line);
  }
  flush();
  return blocks;
}
