import { describe, expect, it } from "vitest";
import { updateErrorText } from "./errorText";

const FALLBACK = "The update could not be installed.";
const cyclic: Record<string, unknown> = { code: 7 };
cyclic.self = cyclic;

describe("updateErrorText", () => {
  it.each([
    ["an error's message, untrimmed", new Error("  signature mismatch "), "  signature mismatch "],
    ["a text", "network down", "network down"],
    ["the first usable member, in order", { error: "e", msg: "m", reason: "r" }, "e"],
    ["a blank message gives way to the reason", { message: "   ", reason: "no space left" }, "no space left"],
    ["members that are not texts are passed over", { message: 5, msg: "m" }, "m"],
    ["else the JSON form", { code: 42 }, '{"code":42}'],
    ["an empty object's JSON form is not shown", {}, FALLBACK],
    ["an error with an empty message: its own text", new Error(""), "Error"],
    ["an object that cannot be JSON: its text", Object.assign(cyclic, { toString: () => "cyclic thing" }), "cyclic thing"],
    ["neither JSON nor a text", Object.create(null) as object, FALLBACK],
    ["a blank text", " \n\t", FALLBACK],
    ["null", null, FALLBACK],
    ["undefined", undefined, FALLBACK],
    ["a number", 404, FALLBACK],
  ])("%s", (_what, value, want) => {
    expect(updateErrorText(value)).toBe(want);
  });
});
