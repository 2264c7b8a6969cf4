// A loopback S3 peer for the upload tests: s3rver behind a front that recomputes every request's
// Signature Version 4 from the bytes it received and refuses a mismatch (s3rver checks no signature), and
// checks the payload hash of bodies that carry one. GET /__requests lists the requests seen so far; the
// bucket "wordy" refuses everything with a long message.
// Prints {"port":N} once listening; exits when its standard input closes. With --discard the front answers
// uploads itself and drops their bodies (no s3rver), which shows what the store behind it costs.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const S3rver = require('s3rver');

const secrets = { S3RVER: 'S3RVER' };
const requests = [];

const hmac = (key, data) => crypto.createHmac('sha256', key).update(data).digest();
const sha256Hex = data => crypto.createHash('sha256').update(data).digest('hex');

function isUnreserved(byte) {
  return (byte >= 0x41 && byte <= 0x5a) || (byte >= 0x61 && byte <= 0x7a) || (byte >= 0x30 && byte <= 0x39) ||
    byte === 0x2d || byte === 0x5f || byte === 0x2e || byte === 0x7e;
}

function percentDecode(text) {
  const bytes = [];
  for (let i = 0; i < text.length; i++) {
    if (text[i] === '%' && /^[0-9A-Fa-f]{2}$/.test(text.substr(i + 1, 2))) {
      bytes.push(parseInt(text.substr(i + 1, 2), 16));
      i += 2;
    } else {
      for (const b of Buffer.from(text[i], 'utf8')) bytes.push(b);
    }
  }
  return Buffer.from(bytes);
}

function percentEncode(buffer, keepSlash) {
  let out = '';
  for (const b of buffer) {
    if (isUnreserved(b) || (keepSlash && b === 0x2f)) out += String.fromCharCode(b);
    else out += '%' + b.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

function canonicalQuery(query) {
  if (!query) return '';
  const pairs = query.split('&').filter(p => p.length).map(p => {
    const eq = p.indexOf('=');
    const name = eq < 0 ? p : p.slice(0, eq);
    const value = eq < 0 ? '' : p.slice(eq + 1);
    return [percentEncode(percentDecode(name), false), percentEncode(percentDecode(value), false)];
  });
  pairs.sort((a, b) => (a[0] !== b[0] ? (a[0] < b[0] ? -1 : 1) : a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0));
  return pairs.map(([k, v]) => `${k}=${v}`).join('&');
}

// The expected signature of a request as S3 would compute it, or an explanation when it cannot be computed.
function expectedSignature(method, rawUrl, rawHeaders, authorization) {
  const match = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/([^/]+)\/aws4_request, ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64})$/.exec(authorization);
  if (!match) return { error: 'malformed Authorization' };
  const [, accessKey, dateStamp, region, service, signedHeaders, signature] = match;
  const secret = secrets[accessKey];
  if (secret === undefined) return { skip: true };
  const headers = {};
  for (let i = 0; i < rawHeaders.length; i += 2) {
    const name = rawHeaders[i].toLowerCase();
    headers[name] = headers[name] === undefined ? rawHeaders[i + 1] : headers[name] + ',' + rawHeaders[i + 1];
  }
  const names = signedHeaders.split(';');
  let block = '';
  for (const name of names) {
    if (headers[name] === undefined) return { error: `signed header ${name} missing` };
    block += `${name}:${headers[name].replace(/^[ \t]+|[ \t]+$/g, '').replace(/[ \t]+/g, ' ')}\n`;
  }
  const q = rawUrl.indexOf('?');
  const rawPath = q < 0 ? rawUrl : rawUrl.slice(0, q);
  const decodedPath = percentDecode(rawPath);
  const canonical = [method, decodedPath.length ? percentEncode(decodedPath, true) : '/',
    canonicalQuery(q < 0 ? '' : rawUrl.slice(q + 1)), block, signedHeaders, headers['x-amz-content-sha256']].join('\n');
  const amzDate = headers['x-amz-date'] || '';
  const scope = `${dateStamp}/${region}/${service}/aws4_request`;
  const stringToSign = ['AWS4-HMAC-SHA256', amzDate, scope, sha256Hex(canonical)].join('\n');
  let key = hmac('AWS4' + secret, dateStamp);
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, 'aws4_request');
  return { expected: hmac(key, stringToSign).toString('hex'), signature, canonical };
}

function selfCheck() {
  secrets.AKIAIOSFODNN7EXAMPLE = 'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY';
  const result = expectedSignature('GET', '/test.txt', [
    'Host', 'examplebucket.s3.amazonaws.com', 'Range', 'bytes=0-9',
    'x-amz-content-sha256', 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855',
    'x-amz-date', '20130524T000000Z'],
    'AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, ' +
    'SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, ' +
    'Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41');
  delete secrets.AKIAIOSFODNN7EXAMPLE;
  if (result.expected !== result.signature) throw new Error('the signature verifier fails its own check');
}

function refuse(res, status, code, message) {
  res.writeHead(status, { 'Content-Type': 'application/xml' });
  res.end(`<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${message}</Message></Error>`);
}

// What a store answers to an upload request, without keeping anything.
function discardReply(req, res) {
  const query = req.url.includes('?') ? req.url.slice(req.url.indexOf('?') + 1) : '';
  const xml = body => {
    res.setHeader('Content-Type', 'application/xml');
    res.end(`<?xml version="1.0" encoding="UTF-8"?>\n${body}`);
  };
  res.setHeader('ETag', '"discarded"');
  if (req.method === 'POST' && /(^|&)uploads(=|&|$)/.test(query)) {
    xml('<InitiateMultipartUploadResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Bucket>shots</Bucket>' +
      '<Key>k</Key><UploadId>discarded</UploadId></InitiateMultipartUploadResult>');
  } else if (req.method === 'POST') {
    xml('<CompleteMultipartUploadResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><ETag>"discarded"</ETag>' +
      '</CompleteMultipartUploadResult>');
  } else {
    res.end();
  }
}

async function main() {
  selfCheck();
  const discard = process.argv.includes('--discard');
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 's3peer-'));
  const backend = discard ? null : new S3rver({
    silent: true, address: '127.0.0.1', port: 0, directory, vhostBuckets: false, resetOnClose: true,
    configureBuckets: [{ name: 'shots' }],
  });
  const backendPort = discard ? 0 : (await backend.run()).port;

  const front = http.createServer((req, res) => {
    if (req.url === '/__requests') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(requests));
      return;
    }
    const entry = { method: req.method, url: req.url, headers: req.rawHeaders, verdict: 'unsigned' };
    requests.push(entry);
    const authorization = req.headers.authorization;
    if (authorization) {
      const check = expectedSignature(req.method, req.url, req.rawHeaders, authorization);
      if (check.error) entry.verdict = check.error;
      else if (!check.skip) entry.verdict = check.expected === check.signature ? 'ok' : 'mismatch';
      if (check.error || (!check.skip && check.expected !== check.signature)) {
        entry.canonical = check.canonical;
        req.resume();
        refuse(res, 403, 'SignatureDoesNotMatch',
          'The request signature we calculated does not match the signature you provided.');
        return;
      }
    }
    // A store whose refusal explains at length, as some do: any request for the bucket "wordy".
    if (req.url.startsWith('/wordy/')) {
      req.resume();
      refuse(res, 400, 'InvalidRequest', 'The upload was refused because this store keeps &quot;shots&quot; &amp; ' +
        'files only while the account is in good standing. '.repeat(12) + 'Ask your administrator.');
      return;
    }
    const forward = body => {
      if (discard) {
        if (body) discardReply(req, res);
        else req.on('end', () => discardReply(req, res)).resume();
        return;
      }
      const upstream = http.request({
        host: '127.0.0.1', port: backendPort, method: req.method, path: req.url, headers: req.headers,
      }, reply => {
        res.writeHead(reply.statusCode, reply.headers);
        reply.pipe(res);
      });
      upstream.on('error', () => res.destroy());
      if (body) upstream.end(body);
      else req.pipe(upstream);
    };
    const claimed = req.headers['x-amz-content-sha256'];
    if (claimed && /^[0-9a-f]{64}$/.test(claimed)) {
      const chunks = [];
      req.on('data', c => chunks.push(c));
      req.on('end', () => {
        const body = Buffer.concat(chunks);
        entry.body = body.length <= 65536 ? body.toString('utf8') : undefined;
        if (sha256Hex(body) !== claimed) {
          entry.verdict = 'payload hash mismatch';
          refuse(res, 400, 'XAmzContentSHA256Mismatch',
            'The provided \'x-amz-content-sha256\' header does not match what was computed.');
          return;
        }
        forward(body);
      });
    } else {
      forward(null);
    }
  });
  front.listen(0, '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({ port: front.address().port }) + '\n');
  });
  process.stdin.on('end', () => {
    front.close();
    const done = () => {
      fs.rmSync(directory, { recursive: true, force: true });
      process.exit(0);
    };
    if (backend) backend.close(done);
    else done();
    setTimeout(() => process.exit(0), 2000).unref();
  });
  process.stdin.resume();
}

main().catch(error => {
  process.stderr.write(`s3 peer failed: ${error.stack}\n`);
  process.exit(1);
});
