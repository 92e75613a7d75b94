// Draws the product and client images of public/ (original artwork of this
// project) and renders the PNG ones with Debian's Chromium. Run by hand after
// changing a drawing: node tools/make-artwork.mjs; the results are committed.
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium } from "../e2e/chromium.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const pub = join(here, "..", "public");

// A stroke alphabet on a 10 x 14 grid, enough for the word marks.
const LETTERS = {
  K: "M0,0 V14 M9.5,0 L0.4,8 M3.4,5.6 L10,14",
  A: "M0,14 L5,0 L10,14 M2,8.6 H8",
  V: "M0,0 L5,14 L10,0",
  E: "M9.5,0 H0 V14 H9.5 M0,7 H7.5",
  X: "M0,0 L10,14 M10,0 L0,14",
  S: "M9.5,1 H1 V7 H9 V13 H0",
  P: "M0,14 V0 H8 L10,2 V5.5 L8,7.5 H0",
  I: "M5,0 V14",
};

function word(text, { x, y, scale, color, weight = 2.4, gap = 4.2 }) {
  const parts = [...text].map((ch, i) => {
    const dx = i * (10 + gap);
    return `<path d="${LETTERS[ch]}" transform="translate(${dx} 0)"/>`;
  });
  return `<g transform="translate(${x} ${y}) scale(${scale})" fill="none" stroke="${color}" stroke-width="${weight}" stroke-linejoin="round" stroke-linecap="round">${parts.join("")}</g>`;
}

const wordWidth = (text, gap = 4.2) => text.length * 10 + (text.length - 1) * gap;

const svg = (w, h, body) =>
  `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">${body}</svg>\n`;

// The Kavex mark: a blue tile with a folded "K" and an accent dot.
function kavexMark(size) {
  const s = size / 100;
  return svg(
    size,
    size,
    `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#3d6bff"/><stop offset="1" stop-color="#1f3fb8"/></linearGradient></defs>` +
      `<rect x="${4 * s}" y="${4 * s}" width="${92 * s}" height="${92 * s}" rx="${22 * s}" fill="url(#g)"/>` +
      `<g fill="none" stroke="#ffffff" stroke-width="${11 * s}" stroke-linecap="round" stroke-linejoin="round">` +
      `<path d="M${34 * s},${26 * s} V${74 * s}"/><path d="M${68 * s},${26 * s} L${40 * s},${52 * s} L${68 * s},${74 * s}"/></g>` +
      `<circle cx="${74 * s}" cy="${50 * s}" r="${6 * s}" fill="#ffd166"/>`,
  );
}

function kavexLogo(textColor) {
  const w = 1255;
  const h = 304;
  const mark = kavexMark(264).replace(/<svg[^>]*>|<\/svg>\n/g, "");
  const scale = 12.5;
  const textH = 14 * scale;
  return svg(
    w,
    h,
    `<g transform="translate(20 20)">${mark}</g>` +
      word("KAVEX", { x: 340, y: (h - textH) / 2, scale, color: textColor, weight: 2.5 }),
  );
}

const tile = (size, color, inner, radius = 0.22) =>
  svg(
    size,
    size,
    `<rect x="0" y="0" width="${size}" height="${size}" rx="${size * radius}" fill="${color}"/>` + inner,
  );

const strokes = (color, width, d) =>
  `<path d="${d}" fill="none" stroke="${color}" stroke-width="${width}" stroke-linecap="round" stroke-linejoin="round"/>`;

// Client marks: simple original drawings, one per client.
function codexMark(fg, bg) {
  return svg(
    256,
    256,
    `<rect x="16" y="16" width="224" height="224" rx="56" fill="${bg}" stroke="${fg}" stroke-width="14"/>` +
      strokes(fg, 20, "M76,96 L116,128 L76,160") +
      strokes(fg, 20, "M134,164 H184"),
  );
}

const claudeSvg = tile(64, "#c8684a", strokes("#ffffff", 7, "M44,20 A16,16 0 1 0 44,44"));
const geminiSvg = svg(
  64,
  64,
  `<defs><linearGradient id="b" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#4f8df5"/><stop offset="1" stop-color="#7b5cf0"/></linearGradient></defs>` +
    `<circle cx="32" cy="32" r="30" fill="url(#b)"/>` +
    strokes("#ffffff", 6, "M45,22 A15,15 0 1 0 47,34 H33"),
);
const opencodeSvg = tile(64, "#1f2329", strokes("#ffffff", 5, "M24,16 Q16,16 16,24 V28 L12,32 L16,36 V40 Q16,48 24,48 M40,16 Q48,16 48,24 V28 L52,32 L48,36 V40 Q48,48 40,48"));
const workbuddySvg = tile(64, "#2f9e6a", strokes("#ffffff", 6, "M14,20 L22,46 L32,26 L42,46 L50,20"));
const antigravitySvg = tile(64, "#6a4ee0", strokes("#ffffff", 6, "M32,46 V18 M21,29 L32,18 L43,29") + strokes("#ffffff", 4, "M20,52 H44"));

const veskSymbol = (ring, mark, fill) =>
  svg(64, 64, `<circle cx="32" cy="32" r="29" fill="${fill}" stroke="${ring}" stroke-width="4"/>` + strokes(mark, 6, "M19,20 L32,46 L45,20"));

function veskWordmark(color) {
  const scale = 3;
  const w = Math.ceil(wordWidth("VESKAPI") * scale + 16);
  return svg(w, 14 * scale + 16, word("VESKAPI", { x: 8, y: 8, scale, color, weight: 2.6 }));
}

const svgFiles = {
  "brands/claude.svg": claudeSvg,
  "brands/gemini.svg": geminiSvg,
  "brands/opencode.svg": opencodeSvg,
  "brands/workbuddy.svg": workbuddySvg,
  "brands/antigravity.svg": antigravitySvg,
  "brands/veskapi/vesk-symbol.svg": veskSymbol("#0f8b8d", "#0f8b8d", "none"),
  "brands/veskapi/vesk-symbol-white.svg": veskSymbol("#ffffff", "#ffffff", "none"),
  "brands/veskapi/vesk-wordmark-light.svg": veskWordmark("#123b3c"),
  "brands/veskapi/vesk-wordmark-dark.svg": veskWordmark("#ffffff"),
};

const pngFiles = {
  "kavex-mark.png": [kavexMark(374), 374, 374],
  "kavex-logo.png": [kavexLogo("#1c2230"), 1255, 304],
  "kavex-logo-dark.png": [kavexLogo("#ffffff"), 1255, 304],
  "brands/codex-light.png": [codexMark("#1c2230", "none"), 256, 256],
  "brands/codex-dark.png": [codexMark("#f2f4f8", "none"), 256, 256],
};

function write(rel, data) {
  const path = join(pub, rel);
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, data);
}

const sha256 = (rel) => createHash("sha256").update(readFileSync(join(pub, rel))).digest("hex");

for (const [rel, text] of Object.entries(svgFiles)) write(rel, text);

const browser = await launchChromium({ deviceScaleFactor: 1 });
try {
  const page = await browser.context.newPage();
  for (const [rel, [text, w, h]] of Object.entries(pngFiles)) {
    await page.setViewportSize({ width: w, height: h });
    await page.setContent(`<html><body style="margin:0;background:transparent">${text}</body></html>`);
    write(rel, await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: w, height: h } }));
  }
} finally {
  await browser.close();
}

const clientMarks = [
  "brands/codex-light.png",
  "brands/codex-dark.png",
  "brands/claude.svg",
  "brands/gemini.svg",
  "brands/opencode.svg",
  "brands/workbuddy.svg",
  "brands/antigravity.svg",
];
write(
  "brands/SOURCES.md",
  "# Client marks\n\n" +
    "Every mark in this folder is an original drawing made for Kavex; none is taken from the clients' own artwork.\n" +
    "They are drawn by `frontend/tools/make-artwork.mjs` (the PNG files rendered from its SVG drawings).\n\n" +
    "| file | SHA-256 |\n|---|---|\n" +
    clientMarks.map((f) => `| ${f.slice("brands/".length)} | ${sha256(f)} |`).join("\n") +
    "\n",
);
const veskFiles = Object.keys(svgFiles).filter((f) => f.startsWith("brands/veskapi/"));
write(
  "brands/veskapi/ASSET-SOURCES.md",
  "# veskapi artwork\n\n" +
    "The symbol and word marks of the site \"veskapi\" are original drawings made for Kavex by\n" +
    "`frontend/tools/make-artwork.mjs`. The word marks are drawn from strokes, not set in a font; the licence\n" +
    "texts of the two typefaces named beside them are kept with the artwork of this site.\n\n" +
    "| file | SHA-256 |\n|---|---|\n" +
    veskFiles.map((f) => `| ${f.slice("brands/veskapi/".length)} | ${sha256(f)} |`).join("\n") +
    "\n",
);
console.log("artwork written to", pub);
