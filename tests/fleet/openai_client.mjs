// Talks to `kelto fleet serve` with the official OpenAI client:
// node openai_client.mjs <tests/node folder> <base URL> <API key>. Lists
// the models, asks for a plain and a streamed completion, and prints one
// JSON line: {"models": [...], "plain": text, "streamed": text, "chunks": n}.
import { createRequire } from "node:module";

const [nodeDir, baseURL, apiKey] = process.argv.slice(2);
const require = createRequire(nodeDir + "/package.json");
const { OpenAI } = require("openai");

const client = new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout: 120000 });
const models = [];
for await (const m of client.models.list()) models.push(m.id);
const model = models[0];

const plain = await client.chat.completions.create({
  model,
  messages: [{ role: "user", content: "Say hi" }],
  max_tokens: 16,
});

let streamed = "";
let chunks = 0;
const stream = await client.chat.completions.create({
  model,
  messages: [
    { role: "system", content: "Answer in one word." },
    { role: "user", content: [{ type: "text", text: "Say hi" }] },
  ],
  max_tokens: 16,
  stream: true,
});
for await (const chunk of stream) {
  chunks += 1;
  streamed += chunk.choices[0]?.delta?.content ?? "";
}

console.log(JSON.stringify({
  models,
  plain: plain.choices[0].message.content,
  finish: plain.choices[0].finish_reason,
  streamed,
  chunks,
}));
