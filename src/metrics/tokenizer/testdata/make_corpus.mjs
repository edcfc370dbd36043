// Writes o200k_counts.json: the token counter's test corpus with each text's count
// under gpt-tokenizer (the pinned npm package), the oracle the C++ counter must match;
// tiktoken (pinned too) must count every text alike. Both use the encoding's Unicode 16
// classes and White_Space; js-tiktoken takes the JavaScript engine's, so it is no
// oracle. Special tokens' texts are counted as plain text, as the program counts them.
//
//   node src/metrics/tokenizer/testdata/make_corpus.mjs
import { writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { countTokens } from "gpt-tokenizer/encoding/o200k_base";
import { get_encoding } from "tiktoken";

const tiktoken = get_encoding("o200k_base");
const count = (text) => {
  const n = countTokens(text, { disallowedSpecial: new Set() });
  if (tiktoken.encode_ordinary(text).length !== n) throw new Error(`the references disagree on ${JSON.stringify(text)}`);
  return n;
};

// A small seeded generator, so the corpus is the same on every run.
let seed = 0x2545f491;
function rand() {
  seed ^= seed << 13;
  seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  seed >>>= 0;
  return seed / 0x100000000;
}
const pick = (list) => list[Math.floor(rand() * list.length)];
const randomText = (alphabet, n) => Array.from({ length: n }, () => pick(alphabet)).join("");

const toolSchema = {
  name: "files__read_file",
  description: "Read the complete contents of a file from the file system. Handles various text encodings & provides <detailed> error messages if the file cannot be read.",
  inputSchema: {
    type: "object",
    properties: {
      path: { type: "string", description: "Absolute path; e.g. C:\\Users\\me\\notes.txt or /home/me/notes.txt" },
      head: { type: "number", minimum: 0, description: "If provided, returns only the first N lines" },
    },
    required: ["path"],
    additionalProperties: false,
    $schema: "http://json-schema.org/draft-07/schema#",
  },
  annotations: { readOnlyHint: true, title: "Read File" },
};

const cases = [
  ["empty", ""],
  ["ascii prose", "The quick brown fox jumps over the lazy dog. It wasn't the first time; it won't be the last!\nA second line follows, with numbers 1234567 and 3.14159."],
  ["prose with odd spacing", "  Leading spaces,   runs of   spaces, and a trailing tab\t\n\nNew paragraph.   "],
  ["contractions", "I'm sure you'll see they've gone; she'd said he's 'd and we're done. I'M SURE YOU'LL SEE THEY'VE GONE; SHE'D SAID HE'S. It'S mIxEd'Ll 'RE 've'"],
  ["contraction edge", "he'ſ don't' '' 's 'S x'st rock'n'roll o'clock"],
  ["code cpp", "int64_t Count(std::string_view text) const {\n  if (text.empty()) return 0;\n  for (size_t i = 0; i < n; ++i) total += rank[i] >> 2;\n  return total;  // done\n}\n"],
  ["code js", "export async function main(){const r=await callTool('github__search',{q:\"repo:x/y is:open\",per_page:50});console.log(r?.items?.map(i=>i.title).join('\\n'));}"],
  ["code python", "def f(x: list[int]) -> dict[str, int]:\n    \"\"\"Docstring.\"\"\"\n    return {str(k): v**2 for k, v in enumerate(x) if v % 3 == 0}\n\n\nclass A(B):\n\tpass\n"],
  ["json schema", JSON.stringify(toolSchema)],
  ["json schema pretty", JSON.stringify(toolSchema, null, 2)],
  ["json escapes", JSON.stringify({ html: "<b>&amp;</b>", quote: "\"q\"", uni: "\u00e9\u4e2d", nl: "a\nb" }).replace(/</g, "\\u003c")],
  ["chinese", "中文文本的分词测试。我们今天去公园散步，天气非常好！第二句话，包含数字123和英文words。"],
  ["japanese", "日本語のテキスト、カタカナとひらがなを含みます。東京タワーは333メートルです。"],
  ["korean", "한국어 문장입니다. 토크나이저가 올바르게 작동하는지 확인합니다."],
  ["emoji", "Hello 👋 world 🌍! Family: 👨‍👩‍👧‍👦, flags 🇩🇪🇯🇵, skin 👍🏽, keycap 1️⃣, hearts ❤️‍🔥💕💕💕"],
  ["arabic", "مرحبا بالعالم! هذه جملة باللغة العربية تحتوي على أرقام ٣٤٥ و 678."],
  ["hebrew and devanagari", "שלום עולם. नमस्ते दुनिया, यह एक परीक्षण है।"],
  ["cyrillic greek", "Привет, мир! ΚΑΛΗΜΈΡΑ κόσμε. Ёлка и ЕЛКА. ΣΊΣΥΦΟΣ"],
  ["combining marks", "e\u0301cole Cafe\u0301 n\u0303 a\u0308\u0304 Z\u0351\u0352\u0353algo"],
  ["crlf", "line one\r\nline two\r\n\r\nline four\r\n  indented\r\n\r\n\r\n"],
  ["lone cr and mixed newlines", "a\rb\n\rc\r\r\nd\n\n\n"],
  ["whitespace run spaces", "x" + " ".repeat(1000) + "y"],
  ["whitespace run mixed", "start" + " \t".repeat(300) + "\n" + "   \n".repeat(50) + "\t\t\tend   "],
  ["whitespace only", " ".repeat(4097)],
  ["newlines only", "\n".repeat(2000)],
  ["unicode spaces", "a\u00a0b\u2003c\u3000d\u202fe\u2028f\u2029g\ufeffh\u0085i\u180ej \u00a0 k"],
  ["long word lowercase", randomText("abcdefghijklmnopqrstuvwxyz", 5000)],
  ["long word repeated letter", "a".repeat(20000)],
  ["long word camel", randomText("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", 3000)],
  ["long base64", randomText("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 4000) + "=="],
  ["long digits", randomText("0123456789", 3001)],
  ["long punctuation", randomText("!@#$%^&*()-_=+[]{};:,.<>/?|~`", 2000)],
  ["long cjk without spaces", randomText("的一是不了人我在有他这为之大来以个中上们", 3000)],
  ["url and path", "See https://example.com/a/b?c=d&e=f#frag and /usr/local/lib/libfoo.so.1.2 or C:\\Windows\\System32\\"],
  ["special token texts", "<|endoftext|> and <|endofprompt|> and <|fim_prefix|><|fim_middle|><|fim_suffix|> <|im_start|>user\nhi<|im_end|>"],
  ["special token alone", "<|endoftext|>"],
  ["numbers", "1 12 123 1234 12345 3.14159 -42 1e10 0x1F 1,000,000 ٣٤٥٦ ¹²³ Ⅻ"],
  ["markdown", "# Title\n\n- item **bold** and _italic_\n- `code`\n\n```js\nlet a = 1;\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n"],
];

// Random mixes over every class the pre-tokenizer tells apart.
const mixAlphabet = [
  "a", "b", "Z", "Q", "é", "É", "ß", "ſ", "'", "'s", "'LL", " ", "  ", "\t", "\n", "\r\n", "\r",
  "0", "7", "٣", "!", "?", "/", "\\", "\"", "{", "}", "中", "文", "한", "😀", "👍🏽", "\u0301",
  "\u00a0", "\u3000", "\ufeff", "\u0085", "ا", "ب", "<|endoftext|>", "...", "—", "€", "ǅ", "ʰ",
];
for (let i = 0; i < 40; i++) cases.push([`random mix ${i}`, randomText(mixAlphabet, 50 + Math.floor(rand() * 300))]);

const out = cases.map(([name, text]) => ({ name, text, count: count(text) }));
const path = fileURLToPath(new URL("./o200k_counts.json", import.meta.url));
writeFileSync(path, JSON.stringify(out, null, 1) + "\n");
console.log(`wrote ${out.length} cases to ${path}`);
