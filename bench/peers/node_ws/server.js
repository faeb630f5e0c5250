// The Node.js comparison peer for kiv-bench: a plain `ws` server that answers each text message with
// one text frame the size of a role message. One process, one event loop, as `ws` is normally run.
//
// usage: node server.js [port=8000]
'use strict';

const { WebSocketServer } = require('ws');

const port = Number(process.argv[2] || process.env.PORT || 8000);
const answer = '{"key":"master","value":{"Fd":"10.1.2.3:57","Level":1}}';

const wss = new WebSocketServer({ port, backlog: 4096, perMessageDeflate: false, clientTracking: false });

wss.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => {
    if (!isBinary) ws.send(answer);
  });
  ws.on('error', () => {});
});

wss.on('listening', () => console.log(`node-ws listening on ${port}`));
wss.on('error', (err) => {
  console.error(`node-ws: ${err.message}`);
  process.exit(1);
});

for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(0));
