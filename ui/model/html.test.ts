import { describe, expect, test } from "vitest";
import {
  clearTextCaches,
  hasContent,
  escapeText,
  htmlToText,
  htmlToTextUncached,
  noteTitle,
  sanitizeHtml,
  sanitizeHtmlUncached,
} from "./html";

const ALLOWED = ["b", "strong", "i", "em", "u", "s", "strike", "del", "ul", "ol", "li", "div", "p", "br", "span"];

/**
 * Fails unless `out` is nothing but balanced bare allowed tags and text in
 * which "<", ">" and "&" only appear as the three escapes.
 */
function assertOnlyBareAllowed(out: string): void {
  const stack: string[] = [];
  const token = /<(\/?)([a-z]+)>|([^<>]+)|([<>])/g;
  for (let m = token.exec(out); m; m = token.exec(out)) {
    const [, slash, name, text, stray] = m;
    if (stray !== undefined) throw new Error(`stray ${stray} in ${JSON.stringify(out)}`);
    if (text !== undefined) {
      const amp = text.replace(/&(amp|lt|gt);/g, "");
      if (amp.includes("&")) throw new Error(`unescaped & in ${JSON.stringify(out)}`);
      continue;
    }
    if (!ALLOWED.includes(name!)) throw new Error(`element ${name} in ${JSON.stringify(out)}`);
    if (name === "br") {
      if (slash) throw new Error(`closing br in ${JSON.stringify(out)}`);
    } else if (slash) {
      if (stack.pop() !== name) throw new Error(`unbalanced </${name}> in ${JSON.stringify(out)}`);
    } else {
      stack.push(name!);
    }
  }
  if (stack.length > 0) throw new Error(`unclosed ${stack.join(",")} in ${JSON.stringify(out)}`);
  // And the platform parser agrees: only bare allowed elements, no comments.
  const doc = new DOMParser().parseFromString("<body>" + out + "</body>", "text/html");
  const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_ALL);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.nodeType === Node.TEXT_NODE) continue;
    if (n.nodeType !== Node.ELEMENT_NODE) throw new Error(`node type ${n.nodeType} in ${out}`);
    const el = n as Element;
    if (!ALLOWED.includes(el.localName) || el.namespaceURI !== "http://www.w3.org/1999/xhtml") {
      throw new Error(`reparsed element ${el.localName} in ${out}`);
    }
    if (el.attributes.length > 0) throw new Error(`attribute on ${el.localName} in ${out}`);
  }
}

/** Markup of the sanitiser's form, nested and misnested at random. */
function randomCleanMarkup(count: number): string[] {
  let seed = 7;
  const rand = () => {
    seed = (seed * 16807) % 2147483647;
    return seed / 2147483647;
  };
  const pieces = [
    ...ALLOWED.filter((n) => n !== "br").flatMap((n) => [`<${n}>`, `</${n}>`]),
    "<br>",
    "a",
    "b c",
    " ",
    "\n",
    "\t",
    "&amp;",
    "&lt;",
    "&gt;",
    "&amp;lt;",
    "\u00a0",
    "😀",
    "x y",
  ];
  return Array.from({ length: count }, () =>
    Array.from({ length: Math.floor(rand() * 16) }, () => pieces[Math.floor(rand() * pieces.length)]).join(""),
  );
}

/** Well-nested trees of allowed elements, including nestings the parser rebuilds. */
function randomTrees(count: number): string[] {
  let seed = 11;
  const rand = () => {
    seed = (seed * 16807) % 2147483647;
    return seed / 2147483647;
  };
  const names = ALLOWED.filter((n) => n !== "br");
  const texts = ["a", " b ", "&amp;", "&lt;x&gt;", "\n", "😀", "\u00a0"];
  const tree = (depth: number): string => {
    let out = "";
    const n = Math.floor(rand() * 4);
    for (let k = 0; k < n; k++) {
      const r = rand();
      if (r < 0.35 || depth > 4) out += texts[Math.floor(rand() * texts.length)];
      else if (r < 0.42) out += "<br>";
      else {
        const name = names[Math.floor(rand() * names.length)]!;
        out += `<${name}>${tree(depth + 1)}</${name}>`;
      }
    }
    return out;
  };
  return Array.from({ length: count }, () => tree(0));
}

describe("escapeText", () => {
  test.each([
    ["", ""],
    ["plain", "plain"],
    ["a & b", "a &amp; b"],
    ["<3 > 2", "&lt;3 &gt; 2"],
    ["&lt;", "&amp;lt;"],
    [`"quotes" 'kept' \u00a0 ünïcode 😀`, `"quotes" 'kept' \u00a0 ünïcode 😀`],
  ])("%j -> %j", (input, expected) => {
    expect(escapeText(input)).toBe(expected);
  });
});

describe("sanitizeHtml", () => {
  test.each([
    ["empty", "", ""],
    ["plain text", "hello", "hello"],
    ["attributes dropped", '<b onclick="x()">Hi</b>', "<b>Hi</b>"],
    ["style attribute", '<span style="color:red">red</span>', "<span>red</span>"],
    ["link unwrapped", '<a href="https://x.example">site</a>', "site"],
    ["img vanishes", 'a<img src="x.png" alt="pic">b', "ab"],
    ["script with content", "<script>alert(1)</script>after", "after"],
    ["style with rules", "<style>body{color:red}</style>text", "text"],
    ["heading merges", "<h1>Title</h1><p>Body</p>", "Title<p>Body</p>"],
    ["escaping", "fish & chips <3", "fish &amp; chips &lt;3"],
    ["entities decoded then escaped", "&lt;b&gt; &amp;amp; &quot;", '&lt;b&gt; &amp;amp; "'],
    ["nbsp written as itself", "a&nbsp;b", "a\u00a0b"],
    ["upper-case br", "a<BR/>b", "a<br>b"],
    ["empty p kept", "<p></p>", "<p></p>"],
    ["comment vanishes", "a<!-- hidden -->b", "ab"],
    ["upper-case tags lowered", "<STRONG>x</STRONG><Em>y</Em>", "<strong>x</strong><em>y</em>"],
    [
      "all allowed",
      "<b>1</b><strong>2</strong><i>3</i><em>4</em><u>5</u><s>6</s><strike>7</strike><del>8</del>",
      "<b>1</b><strong>2</strong><i>3</i><em>4</em><u>5</u><s>6</s><strike>7</strike><del>8</del>",
    ],
    ["lists", "<ul><li>a</li></ul><ol><li>b</ol>", "<ul><li>a</li></ul><ol><li>b</li></ol>"],
    ["parser closes tags", "<div><b>bold", "<div><b>bold</b></div>"],
    ["table unwrapped", "<table><tr><td>a</td><td>b</td></tr></table>", "ab"],
    ["font unwrapped", '<font color="red">r</font>', "r"],
    ["carriage returns normalised", "a\r\nb\rc", "a\nb\nc"],
    ["iframe and object", '<iframe src="x">in</iframe><object data="y">o</object>z', "z"],
    ["template content", "<template><b>t</b></template>z", "z"],
    ["textarea content is text", "<textarea><b>x</b></textarea>", "&lt;b&gt;x&lt;/b&gt;"],
    ["unclosed textarea adds nothing", "<textarea>note", "note"],
    ["unclosed title adds nothing", "<title>t", "t"],
    ["plaintext to the end", "<plaintext>a<b>", "a&lt;b&gt;"],
  ])("%s", (_name, input, expected) => {
    expect(sanitizeHtml(input)).toBe(expected);
  });

  test("svg and math content is unwrapped to text; their scripts and styles are dropped", () => {
    expect(sanitizeHtml("<svg><text>hi</text><script>alert(1)</script><style>*{}</style></svg>")).toBe("hi");
    expect(sanitizeHtml("<math><mi>x</mi><mo>+</mo></math>")).toBe("x+");
    // A foreign element spelled like an allowed one is not the allowed element.
    expect(sanitizeHtml("<svg><del>d</del></svg>")).toBe("d");
  });

  // Well-known cross-site scripting payloads and parser tricks.
  const payloads = [
    "<script>alert(1)</script>",
    "<SCRIPT SRC=//evil.example/x.js></SCRIPT>",
    "<scr<script>ipt>alert(1)</scr</script>ipt>",
    "<script/xss src=x>alert(1)</script>",
    '<<script>alert("xss");//<</script>',
    "<script>/*</script><img src=x onerror=alert(1)>*/</script>",
    "<img src=x onerror=alert(1)>",
    "<IMG SRC=\"javascript:alert('XSS');\">",
    "<IMG SRC=JaVaScRiPt:alert(1)>",
    "<img src=`javascript:alert(1)`>",
    '<img """><script>alert(1)</script>">',
    "<IMG SRC=&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;&#97;&#108;&#101;&#114;&#116;&#40;&#49;&#41;>",
    "<IMG SRC=&#x6A&#x61&#x76&#x61&#x73&#x63&#x72&#x69&#x70&#x74&#x3A&#x61&#x6C&#x65&#x72&#x74&#x28&#x27&#x58&#x53&#x53&#x27&#x29>",
    '<IMG SRC="jav&#x09;ascript:alert(1);">',
    "<img src=x:alert(alt) onerror=eval(src) alt=0>",
    '<a href="javascript:alert(1)">click</a>',
    '<a href="data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==">d</a>',
    '<a href="jav&#x0A;ascript:alert(1)">x</a>',
    '<a href="&#x6a;avascript:alert(1)">x</a>',
    '<b onmouseover="alert(1)">hover</b>',
    '<div style="background:url(javascript:alert(1))">s</div>',
    '<span style="x:expression(alert(1))">e</span>',
    "<body onload=alert(1)>",
    "<svg onload=alert(1)>",
    "<svg><script>alert(1)</script></svg>",
    '<svg><a xlink:href="javascript:alert(1)"><text x="20" y="20">XSS</text></a></svg>',
    "<svg><animate onbegin=alert(1) attributeName=x dur=1s>",
    "<svg><foreignObject><img src=x onerror=alert(1)></foreignObject></svg>",
    "<svg><style><img src=x onerror=alert(1)></style></svg>",
    '<svg></p><style><a id="</style><img src=1 onerror=alert(1)>">',
    "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
    '<math><mi xlink:href="javascript:alert(1)">x</mi></math>',
    '<math><mtext><h1><a><h6></a></h6><mglyph><svg><mtext><style><a title="</style><img src onerror=alert(1)>"></style></h1>',
    "<form><math><mtext></form><form><mglyph><style></math><img src onerror=alert(1)>",
    "<template><script>alert(1)</script></template>",
    "<template><template><img src=x onerror=alert(1)></template></template>",
    '<noscript><p title="</noscript><img src=x onerror=alert(1)>">',
    "<noscript><style></noscript><img src=x onerror=alert(1)>",
    '<noembed><img title="</noembed><img src onerror=alert(1)>"></noembed>',
    '<noframes><p title="</noframes><img src=x onerror=alert(1)>">',
    '<xmp><p title="</xmp><img src=x onerror=alert(1)>">',
    '<iframe srcdoc="<script>alert(1)</script>"></iframe>',
    "<iframe src=javascript:alert(1)>",
    '<object data="javascript:alert(1)">',
    '<embed src="data:image/svg+xml;base64,PHN2Zy9vbmxvYWQ9YWxlcnQoMSk+">',
    "<!--<img src=x onerror=alert(1)>-->",
    "<!--><img src=x onerror=alert(1)>-->",
    "<!-- --!><img src=x onerror=alert(1)> -->",
    '<?xml version="1.0"?><img src=x onerror=alert(1)>',
    "<![CDATA[<img src=x onerror=alert(1)>]]>",
    "<svg><![CDATA[<img src=x onerror=alert(1)>]]></svg>",
    "<!DOCTYPE html><p>x</p>",
    "<input autofocus onfocus=alert(1)>",
    "<select><option><img src=x onerror=alert(1)></option></select>",
    "<details open ontoggle=alert(1)>",
    "<video><source onerror=alert(1)></video>",
    "<marquee onstart=alert(1)>m</marquee>",
    '<meta http-equiv="refresh" content="0;url=javascript:alert(1)">',
    '<link rel=stylesheet href="javascript:alert(1)">',
    '<base href="javascript:alert(1)//">',
    '<table background="javascript:alert(1)"><tr><td>c</td></tr></table>',
    "<div/onclick=alert(1)>d</div>",
    "<p\tonclick=alert(1)>t</p>",
    "<b/style=color:red>x</b>",
    "<span a=\"\" onmouseover='alert(1)'>s</span>",
    "<b <script>alert(1)//</b>",
    "<b onclick=alert(1)//",
    "<img src=x onerror=alert(1)//",
    "<",
    ">",
    "</",
    "<>",
    "</>",
    "&",
    "&amp",
    "&#0;&#x0;&#xD800;",
    "&lt;script&gt;alert(1)&lt;/script&gt;",
    "&lt;img src=x onerror=alert(1)&gt;",
    "&amp;lt;script&amp;gt;",
    "<b>\u0000<script>alert(1)</script></b>",
    "<scri\u0000pt>alert(1)</scri\u0000pt>",
    '<a href="\u0001javascript:alert(1)">x</a>',
    "<plaintext><img src=x onerror=alert(1)>",
    "<title><img src=x onerror=alert(1)></title>",
    "<textarea></textarea><img src=x onerror=alert(1)>",
    "<style></style><img src=x onerror=alert(1)>",
    "<frameset onload=alert(1)>",
    "<html><head><script>alert(1)</script></head><body>b</body></html>",
    "</body><script>alert(1)</script><img src=x onerror=alert(1)>",
    "</html><!--c--><b onclick=x>b</b>",
    "<li><ul><li>x<ol><li>y",
    "<p><table><tr><td><ul><li>x</li></ul></td></tr></table></p>",
    "<b><i><u>x</b>y</i>z</u>",
    "<div><p>a<div>b</p>c</div>",
    "<br onclick=x><br/><BR /></br>",
    "<custom-element onclick=x>c</custom-element>",
    "<x:script>alert(1)</x:script>",
    "<svg><p><style><img src=x onerror=alert(1)>",
    "<math><style><img src=x onerror=alert(1)></style></math>",
    "<svg><title><img src=x onerror=alert(1)></title></svg>",
  ];

  test.each(payloads.map((p) => [p]))("payload %j yields only bare allowed elements", (payload) => {
    const out = sanitizeHtml(payload);
    assertOnlyBareAllowed(out);
    expect(out).not.toMatch(/<(?!\/?(?:b|strong|i|em|u|s|strike|del|ul|ol|li|div|p|br|span)>)/);
    // Sanitising what the sanitiser wrote keeps it clean.
    assertOnlyBareAllowed(sanitizeHtml(out));
  });

  test("markup already in sanitised form mostly comes back unchanged", () => {
    const trees = randomTrees(300);
    const unchanged = trees.filter((t) => sanitizeHtmlUncached(t) === t).length;
    expect(unchanged).toBeGreaterThan(150); // so the test below covers the shortcut
    expect(unchanged).toBeLessThan(300); // and the nestings the parser rebuilds
  });

  test("memo and shortcuts give exactly what a fresh parse gives", () => {
    const inputs = [
      ...payloads,
      ...payloads.map((p) => sanitizeHtmlUncached(p)),
      ...randomCleanMarkup(400),
      ...randomTrees(600),
      "<b>".repeat(120) + "deep" + "</b>".repeat(120),
      "<p><b><div>x</div></b></p>",
      "<li><span><li>x</li></span></li>",
      "<li><ul><li>x</li></ul></li>",
      "<b><b><b><b><b>x</b></b></b></b></b>",
      "plain",
      "  spaced  ",
      "tab\tand\fform",
      "😀 pair",
      "\ud800 lone",
      "lone \udc00 low",
      "<b>\ud83d</b>",
      "a\r\nb",
      "é",
      "<del>x</del>y",
      "&amp;lt;br&amp;gt;",
      // Edges of the one-pass reading of the sanitiser's form.
      "</br>",
      "<br></br>",
      "<strongx>a</strongx>",
      "<bb>a</bb>",
      "<B>a</B>",
      "<b>a</b",
      "<b>a</b>>",
      "a<",
      "x&",
      "&ampx &lt &gt",
      "&#60;b&#62;",
      "<p>a</p><p>b</p>",
      "<p><p>a</p></p>",
      "<p><span>a</span><ul></ul></p>",
      "<ul><li>a<li>b</li></li></ul>",
      "<ol><li><ul><li>a</li></ul></li></ol>",
      "<div>".repeat(100) + "x" + "</div>".repeat(100),
      "<div>".repeat(101) + "x" + "</div>".repeat(101),
      "a\u0000b",
      "<b>\udc00</b>",
      "end \ud83d",
      "\ud83d\ud83d\ude00",
    ];
    clearTextCaches();
    for (const input of inputs) {
      const fresh = sanitizeHtmlUncached(input);
      expect(sanitizeHtml(input)).toBe(fresh);
      expect(sanitizeHtml(input)).toBe(fresh); // second call from the memo
      const text = htmlToTextUncached(input);
      expect(htmlToText(input)).toBe(text);
      expect(htmlToText(input)).toBe(text);
    }
  }, 30000);
});

describe("htmlToText", () => {
  test.each([
    ["empty", "", ""],
    ["two divs", "<div>a</div><div>b</div>", "a\nb"],
    ["three brs", "a<br><br><br>b", "a\nb"],
    ["br variants", "a<BR />b<br/>c<Br\n>d", "a\nb\nc\nd"],
    ["br with attribute is no break", "a<br class=x>b", "ab"],
    ["list items", "<ul><li>one</li><li>two</li></ul>", "one\ntwo"],
    ["bold on one line", "<b>bold</b> and more", "bold and more"],
    ["entity", "&amp;", "&"],
    ["escaped br stays text", "&lt;br&gt;", "<br>"],
    ["trimmed", " \n <p> x </p>\u00a0", "x"],
    ["space-only line kept", "a<br> <br>b", "a\n \nb"],
    ["closing tags any case", "<P>a</P><DIV>b</Div>c", "a\nb\nc"],
    ["unclosed p", "<p>a<p>b", "ab"],
    ["plain text runs", "a\n\n\nb", "a\nb"],
    ["crlf", "a\r\n\r\nb", "a\nb"],
    ["unclosed textarea", "<textarea>a<br>b", "a\nb"],
  ])("%s", (_name, input, expected) => {
    expect(htmlToText(input)).toBe(expected);
  });
});

test("a very long note is handled without exhausting any stack", () => {
  const words = "word ".repeat(2_000_000);
  const html = "<div><b>" + words + "</b></div><div>end &amp; more</div>";
  const text = htmlToText(html);
  expect(text.length).toBe(words.length + "\nend & more".length);
  expect(text.endsWith("word \nend & more")).toBe(true);
  expect(noteTitle({ html, checklist: [], strokes: [] })).toBe("word ".repeat(12));
  expect(sanitizeHtml(words)).toBe(words);
}, 30000);

describe("noteTitle", () => {
  const note = (html: string, items: string[] = [], strokes = 0) => ({
    html,
    checklist: items.map((text, i) => ({ id: "c" + i, text, done: false })),
    strokes: Array.from({ length: strokes }, () => ({ color: "#000", size: 2, points: [] })),
  });
  const long = "x".repeat(70);
  test.each([
    ["first non-blank line, trimmed", note("<div>   </div><div>  Shopping  </div>"), "Shopping"],
    ["checklist when no text", note("", ["   ", "  Milk  "]), "Milk"],
    ["text wins over checklist", note("Text", ["Item"]), "Text"],
    ["ink only", note("", ["  "], 1), "Handwritten note"],
    ["nothing", note("<p></p>", []), "Empty note"],
    ["cut to 60", note(long), "x".repeat(60)],
    ["checklist cut to 60", note("", [long]), "x".repeat(60)],
    ["pair at the cut is not split", note("x".repeat(59) + "😀tail"), "x".repeat(59)],
    ["pair before the cut kept", note("x".repeat(58) + "😀tail"), "x".repeat(58) + "😀"],
  ])("%s", (_name, n, expected) => {
    expect(noteTitle(n)).toBe(expected);
  });
});

describe("hasContent", () => {
  const blank = { html: "", checklist: [], strokes: [], tags: [] };
  test.each([
    ["nothing", {}, false],
    ["markup without text: an empty list, line breaks, spaces", { html: "<ul><li></li></ul><br>&nbsp; <div> </div>" }, false],
    ["checklist items without text, even ticked", { checklist: [{ id: "c", text: "  ", done: true }] }, false],
    ["a word", { html: "<b>x</b>" }, true],
    ["a checklist item", { checklist: [{ id: "c", text: "Milk", done: false }] }, true],
    ["ink alone", { strokes: [{ color: "#000", size: 2, points: [[1, 1, 0.5]] }] }, true],
    ["a tag alone", { tags: ["later"] }, true],
  ] as const)("%s", (_name, over, expected) => {
    expect(hasContent({ ...blank, ...over } as Parameters<typeof hasContent>[0])).toBe(expected);
  });
});

describe("sanitising is stable", () => {
  // A small seeded generator (mulberry32), so a failure names its case.
  function random(seed: number): () => number {
    let a = seed >>> 0;
    return () => {
      a = (a + 0x6d2b79f5) >>> 0;
      let t = a;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  }
  // Allowed tags, blocks the parser treats specially, foreign content, and
  // elements that are unwrapped or dropped, with stray closers and text.
  const TAGS = [
    ...ALLOWED,
    "li",
    "li",
    "p",
    "p",
    "div",
    "ul",
    "table",
    "tr",
    "td",
    "th",
    "tbody",
    "caption",
    "svg",
    "math",
    "foreignObject",
    "desc",
    "mi",
    "a",
    "h1",
    "pre",
    "select",
    "option",
    "button",
    "form",
    "dl",
    "dt",
    "dd",
    "nobr",
    "font",
    "center",
    "address",
    "template",
    "script",
    "style",
    "textarea",
    "title",
    "noscript",
    "image",
  ];
  const TEXTS = ["a", " ", "x y", "&amp;", "&lt;", "&", "<", ">", "\n", "é", "&nbsp;", "\u00a0"];
  function markup(next: () => number, depth: number): string {
    const pick = <T>(list: readonly T[]) => list[Math.floor(next() * list.length)]!;
    let out = "";
    const parts = 1 + Math.floor(next() * 4);
    for (let i = 0; i < parts; i++) {
      const r = next();
      if (r < 0.3 || depth > 5) out += pick(TEXTS);
      else if (r < 0.4) out += `</${pick(TAGS)}>`;
      else if (r < 0.5) out += `<${pick(TAGS)}>`;
      else {
        const tag = pick(TAGS);
        out += `<${tag}>${markup(next, depth + 1)}${next() < 0.8 ? `</${tag}>` : ""}`;
      }
    }
    return out;
  }

  test("a second pass changes nothing, over generated markup", () => {
    const unstable: string[] = [];
    for (let seed = 1; seed <= 3000; seed++) {
      const input = markup(random(seed), 0);
      clearTextCaches();
      const once = sanitizeHtml(input);
      clearTextCaches();
      const twice = sanitizeHtml(once);
      if (twice !== once) unstable.push(`seed ${seed}: ${JSON.stringify(input)} -> ${JSON.stringify(once)} -> ${JSON.stringify(twice)}`);
    }
    expect(unstable.slice(0, 5)).toEqual([]);
  }, 120000);

  test.each([
    ["a list item inside a list item, through a table", "<li><table><tr><td><li>a</li></td></tr></table></li>"],
    ["a block inside a paragraph, through a table", "<p><table><tr><td><div>a</div></td></tr></table></p>"],
    ["a paragraph inside a paragraph, through foreign content", "<p><svg><desc><p>a</p></desc></svg></p>"],
  ])("%s", (_name, input) => {
    const once = sanitizeHtml(input);
    expect(sanitizeHtml(once)).toBe(once);
  });
});
