// Talks to `kelto fleet serve` with the official OpenAI client:
// node openai_client.mjs <tests/node folder> <base URL> <API key>. Lists
// the models; asks for a plain completion, one its token limit cuts, a
// streamed one (timing its pieces) and one whose prompt is longer than the
// model's context; asks with stop texts (whole and streamed), for a JSON
// object, and for what the endpoint refuses (two choices, log
// probabilities); and prints one JSON line of what it saw.
import { createRequire } from "node:module";
import { performance } from "node:perf_hooks";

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

const cut = await client.chat.completions.create({
  model,
  messages: [{ role: "user", content: "Say hi" }],
  max_tokens: 2,
});

// The engine sends this answer piece by piece, slowly: the first piece
// must arrive long before the last.
let streamed = "";
let pieces = 0;
let streamFinish = null;
let streamUsage = null;
const started = performance.now();
let firstPieceMs = null;
const stream = await client.chat.completions.create({
  model,
  messages: [
    { role: "system", content: "Answer in one word." },
    { role: "user", content: [{ type: "text", text: "Stream slowly" }] },
  ],
  max_tokens: 8,
  stream: true,
  stream_options: { include_usage: true },
});
for await (const chunk of stream) {
  const piece = chunk.choices[0]?.delta?.content ?? "";
  if (piece !== "") {
    if (firstPieceMs === null) firstPieceMs = performance.now() - started;
    pieces += 1;
    streamed += piece;
  }
  if (chunk.choices[0]?.finish_reason) streamFinish = chunk.choices[0].finish_reason;
  if (chunk.usage) streamUsage = chunk.usage;
}
const endMs = performance.now() - started;

let overlong = null;
try {
  await client.chat.completions.create({
    model,
    messages: [{ role: "user", content: "word ".repeat(5000) }],
    max_tokens: 8,
  });
  overlong = { status: 200 };
} catch (e) {
  overlong = { status: e.status, type: e.type, code: e.code };
}

// The answer ends before the first stop text, whole or streamed.
const stopped = await client.chat.completions.create({
  model,
  messages: [{ role: "user", content: "Count to four" }],
  max_tokens: 16,
  stop: ["three", "never"],
});
let stoppedStream = "";
let stoppedStreamFinish = null;
for await (const chunk of await client.chat.completions.create({
  model,
  messages: [{ role: "user", content: "Count to four" }],
  max_tokens: 16,
  stop: "three",
  stream: true,
})) {
  stoppedStream += chunk.choices[0]?.delta?.content ?? "";
  if (chunk.choices[0]?.finish_reason) stoppedStreamFinish = chunk.choices[0].finish_reason;
}

const json = await client.chat.completions.create({
  model,
  messages: [{ role: "user", content: "Answer in JSON" }],
  max_tokens: 16,
  response_format: { type: "json_object" },
});

// What the endpoint cannot give is refused, naming the parameter.
async function refusal(extra) {
  try {
    const r = await client.chat.completions.create({
      model,
      messages: [{ role: "user", content: "Say hi" }],
      max_tokens: 4,
      ...extra,
    });
    return { status: 200, choices: r.choices.length };
  } catch (e) {
    return { status: e.status, type: e.type, param: e.param, code: e.code ?? null };
  }
}
const twoChoices = await refusal({ n: 2 });
const logprobs = await refusal({ logprobs: true, top_logprobs: 2 });

console.log(JSON.stringify({
  stopped: stopped.choices[0].message.content,
  stoppedFinish: stopped.choices[0].finish_reason,
  stoppedStream,
  stoppedStreamFinish,
  json: json.choices[0].message.content,
  twoChoices,
  logprobs,
  models,
  plain: plain.choices[0].message.content,
  finish: plain.choices[0].finish_reason,
  promptTokens: plain.usage.prompt_tokens,
  cutFinish: cut.choices[0].finish_reason,
  streamed,
  pieces,
  streamFinish,
  streamPromptTokens: streamUsage?.prompt_tokens ?? 0,
  firstPieceMs,
  endMs,
  overlong,
}));
