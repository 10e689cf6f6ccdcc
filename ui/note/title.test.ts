import { describe, expect, it } from "vitest";
import { collapsedTitle } from "./title";

describe("collapsedTitle", () => {
  it.each([
    ["", "Note"],
    ["<br>", "Note"],
    ["   ", "Note"],
    ["Groceries<div>Milk</div>", "Groceries"],
    ["<b>Groceries</b><div>Milk and <i>bread</i></div>", "Groceries"],
    ["<div><br></div><div>Second</div>", "Note"],
    ["<div>  First  </div><div>Second</div>", "First"],
    ["<p>a</p><p>b</p>", "a"],
    ["one<br>two", "one"],
    ["<ul><li>first item</li><li>second</li></ul>", "first item"],
    ["a &amp; b &lt;c&gt;", "a & b <c>"],
    ["x".repeat(45), "x".repeat(40)],
  ])("%j gives %j", (html, want) => {
    expect(collapsedTitle(html)).toBe(want);
  });
});
