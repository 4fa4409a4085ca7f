// Asks the independent `yaml` package (which passes the YAML test suite)
// whether it refuses the first document of each text. Reads a JSON array of
// texts on standard input; prints a JSON array of the same length whose
// elements are null (accepted) or the first error's message.
//   node yaml_oracle.mjs <node_modules folder> < texts.json
import { createRequire } from "node:module";
import path from "node:path";
import fs from "node:fs";

const [modulesDir] = process.argv.slice(2);
const require = createRequire(path.join(modulesDir, "package.json"));
const YAML = require("yaml");

const texts = JSON.parse(fs.readFileSync(0, "utf8"));
const verdicts = texts.map((text) => {
  const docs = YAML.parseAllDocuments(text);
  const first = Array.isArray(docs) ? docs[0] : undefined;
  if (!first) return null;
  return first.errors.length ? first.errors[0].message.split("\n")[0] : null;
});
process.stdout.write(JSON.stringify(verdicts));
