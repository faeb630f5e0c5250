// The Node.js comparison peer for kiv-bench: a plain `ws` server that answers each text message with
// one text frame the size of a role message. One process, one event loop, as `ws` is normally run.
//
// usage: node server.js [port=8000]; TLS_CERT and TLS_KEY for wss
'use strict';

const { WebSocketServer } = require('ws');

const port = Number(process.argv[2] || process.env.PORT || 8000);
const answer = '{"key":"master","value":{"Fd":"10.1.2.3:57","Level":1}}';

// With TLS_CERT and TLS_KEY (PEM files): `https` with `ws` on it, as a Node service offers wss.
const tls = process.env.TLS_CERT && process.env.TLS_KEY;
let wss;
if (tls) {
  const fs = require('fs');
  const https = require('https');
  const server = https.createServer({
    cert: fs.readFileSync(process.env.TLS_CERT),
    key: fs.readFileSync(process.env.TLS_KEY),
    minVersion: 'TLSv1.2',
  });
  wss = new WebSocketServer({ server, perMessageDeflate: false, clientTracking: false });
  server.listen(port, () => console.log(`node-ws (tls) listening on ${port}`));
} else {
  wss = new WebSocketServer({ port, backlog: 4096, perMessageDeflate: false, clientTracking: false });
}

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
