// An independent reader of encrypted checkpoints, written only with Node's
// own crypto and zlib: it opens the frames, gunzips the archive, walks the
// ustar headers and prints each entry's name, mode and size, then the
// manifest. Usage: KELTO_STATE_KEY=... node decrypt.js <file>
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const zlib = require('zlib');

const data = fs.readFileSync(process.argv[2]);
const pass = Buffer.from(process.env.KELTO_STATE_KEY || '', 'utf8');
const magic = data.subarray(0, 12).toString('latin1');
let key;
let pos;
if (magic === 'KELTOSTATE2\n') {
  key = crypto.pbkdf2Sync(pass, data.subarray(12, 28), 600000, 32, 'sha256');
  pos = 28;
} else if (magic === 'KELTOSTATE1\n') {
  key = crypto.createHash('sha256').update(pass).digest();
  pos = 12;
} else {
  throw new Error('not an encrypted checkpoint');
}

const plain = [];
for (let index = 0n; pos < data.length; index++) {
  const len = data.readUInt32BE(pos);
  const frame = data.subarray(pos + 4, pos + 4 + len);
  pos += 4 + len;
  const aad = Buffer.alloc(8);
  aad.writeBigUInt64BE(index);
  const decipher = crypto.createDecipheriv('aes-256-gcm', key, frame.subarray(0, 12));
  decipher.setAAD(aad);
  decipher.setAuthTag(frame.subarray(frame.length - 16));
  plain.push(decipher.update(frame.subarray(12, frame.length - 16)), decipher.final());
}

const tar = zlib.gunzipSync(Buffer.concat(plain));
let manifest = '';
for (let off = 0; off + 512 <= tar.length;) {
  const header = tar.subarray(off, off + 512);
  if (header.every((b) => b === 0)) break;
  const field = (start, len) => header.subarray(start, start + len).toString('utf8').replace(/\0.*$/s, '');
  const name = field(0, 100);
  const size = parseInt(field(124, 12), 8);
  const mode = field(100, 8);
  console.log(`${name} ${mode} ${size}`);
  const body = tar.subarray(off + 512, off + 512 + size);
  if (name === 'manifest.json') manifest = body.toString('utf8');
  off += 512 + Math.ceil(size / 512) * 512;
}
console.log(manifest);
