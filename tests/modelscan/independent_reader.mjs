// Reads GGUF headers with the independent @huggingface/gguf package and
// prints, for each file named on the command line, one JSON line with the
// facts kelto's own reader must agree on.
//   node independent_reader.mjs <node_modules folder> <file>...
import { createRequire } from "node:module";
import path from "node:path";

const [modulesDir, ...files] = process.argv.slice(2);
const require = createRequire(path.join(modulesDir, "package.json"));
const { gguf } = require("@huggingface/gguf");

for (const file of files) {
  const { metadata } = await gguf(file, { allowLocalFile: true });
  const arch = metadata["general.architecture"];
  const num = (v) => (v === undefined ? null : Number(v));
  console.log(
    JSON.stringify({
      file,
      architecture: arch ?? null,
      name: metadata["general.name"] ?? null,
      context_length: num(metadata[`${arch}.context_length`]),
      file_type: num(metadata["general.file_type"]),
    }),
  );
}
