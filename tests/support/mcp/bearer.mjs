// Preloaded (node --import) into a tool that speaks HTTP to an MCP server
// but cannot be told to send a header: every fetch to the origin in
// TVL_BEARER_ORIGIN carries "Authorization: Bearer " + TVL_BEARER_TOKEN.
const origin = process.env.TVL_BEARER_ORIGIN;
const token = process.env.TVL_BEARER_TOKEN;
const plain = globalThis.fetch;
globalThis.fetch = (input, init = {}) => {
  const url = new URL(typeof input === 'string' || input instanceof URL ? input : input.url);
  if (!origin || url.origin !== origin) return plain(input, init);
  const headers = new Headers(init.headers ?? (input instanceof Request ? input.headers : undefined));
  headers.set('Authorization', 'Bearer ' + token);
  return plain(input, { ...init, headers });
};
