// An independent reader of `kelto secret export` backups, using only Node's
// own crypto module: prints the decrypted JSON array of records.
//
//   KELTO_BACKUP_KEY=<passphrase> node decrypt_backup.js <backup-file>
'use strict';
const crypto = require('crypto');
const fs = require('fs');

const HEADER = 'keltovan-secrets-v2';
const text = fs.readFileSync(process.argv[2], 'utf8');
const newline = text.indexOf('\n');
if (newline < 0 || text.slice(0, newline) !== HEADER) {
  console.error('not a v2 backup');
  process.exit(2);
}
const raw = Buffer.from(text.slice(newline + 1).trim(), 'base64');
const salt = raw.subarray(0, 16);
const nonce = raw.subarray(16, 28);
const tag = raw.subarray(raw.length - 16);
const ciphertext = raw.subarray(28, raw.length - 16);

const key = crypto.pbkdf2Sync(process.env.KELTO_BACKUP_KEY, salt, 600000, 32, 'sha256');
const decipher = crypto.createDecipheriv('aes-256-gcm', key, nonce);
decipher.setAAD(Buffer.from(HEADER));
decipher.setAuthTag(tag);
const plain = Buffer.concat([decipher.update(ciphertext), decipher.final()]);
const entries = JSON.parse(plain.toString('utf8'));
process.stdout.write(JSON.stringify(entries));
