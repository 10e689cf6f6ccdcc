import { describe, expect, it } from "vitest";
import { baseName, encodePathHeader, exportFileName } from "./flow";

describe("exportFileName", () => {
  it.each([
    ["a/b: c*d?", "a b c d"],
    ["Paperwick #work", "Paperwick #work"],
    ["???", "Paperwick notes"],
    ["", "Paperwick notes"],
    ["  \t ", "Paperwick notes"],
    ['back\\slash "quoted" <tag> pipe|', "back slash quoted tag pipe"],
    ["line\none\r\ntwo\u0000three\u001f", "line one two three"],
    ["x".repeat(70), "x".repeat(60)],
    // The 60th unit would be the first half of an emoji: cut before it.
    ["y".repeat(59) + "🗒more", "y".repeat(59)],
    ["y".repeat(58) + "🗒more", "y".repeat(58) + "🗒"],
    ["Ünïcode ✓ — fine", "Ünïcode ✓ — fine"],
  ])("%j gives %j", (suggested, stem) => {
    expect(exportFileName(suggested)).toBe(stem);
  });
});

describe("baseName", () => {
  it.each([
    ["/home/me/notes/a.paperwick", "a.paperwick"],
    ["C:\\Users\\me\\b.paperwick", "b.paperwick"],
    ["mixed/dir\\c.paperwick", "c.paperwick"],
    ["relative.paperwick", "relative.paperwick"],
    ["/ends/in/slash/", "/ends/in/slash/"],
  ])("%j gives %j", (path, name) => {
    expect(baseName(path)).toBe(name);
  });
});

describe("encodePathHeader", () => {
  it.each([
    ["C:\\tmp\\x y.paperwick", "C%3A%5Ctmp%5Cx%20y.paperwick"],
    ["/home/me/-_.!~*'()", "%2Fhome%2Fme%2F-_.!~*'()"],
    ["/tmp/Ünï ✓.paperwick", "%2Ftmp%2F%C3%9Cn%C3%AF%20%E2%9C%93.paperwick"],
    ["/tmp/100%.paperwick", "%2Ftmp%2F100%25.paperwick"],
    // Half a surrogate pair is not text; it must not make the export throw.
    ["/tmp/\ud83d.paperwick", "%2Ftmp%2F%EF%BF%BD.paperwick"],
  ])("%j gives %j", (path, header) => {
    expect(encodePathHeader(path)).toBe(header);
  });
});
