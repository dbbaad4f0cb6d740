// A model service on 127.0.0.1 that answers the model list and records the
// keys it was sent; with `failWith`, one that answers every request with
// that HTTP status instead.
import { createServer } from 'node:http';

export async function startModelService(models = ['m-beta', 'm-alpha'], { failWith = null } = {}) {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push({ method: req.method, url: req.url, authorization: req.headers.authorization ?? null });
    if (failWith) {
      res.writeHead(failWith, { 'content-type': 'application/json' });
      res.end('{"error":{"message":"the service is down"}}');
      return;
    }
    if (req.method === 'GET' && req.url.endsWith('/models')) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ object: 'list', data: models.map((id) => ({ id, object: 'model' })) }));
      return;
    }
    res.writeHead(404, { 'content-type': 'application/json' });
    res.end('{"error":{"message":"not found"}}');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    baseUrl: `http://127.0.0.1:${port}/v1`,
    seen,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
