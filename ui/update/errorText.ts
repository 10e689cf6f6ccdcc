const FALLBACK = "The update could not be installed.";

const blank = (text: string) => /^\s*$/.test(text);

/** A text for the user from whatever an update step failed with. */
export function updateErrorText(value: unknown): string {
  if (value instanceof Error && !blank(value.message)) return value.message;
  if (typeof value === "string" && !blank(value)) return value;
  if (value !== null && typeof value === "object") {
    const members = value as Record<string, unknown>;
    for (const key of ["message", "error", "msg", "reason"]) {
      const member = members[key];
      if (typeof member === "string" && !blank(member)) return member;
    }
    try {
      const json: unknown = JSON.stringify(value);
      if (typeof json === "string" && json !== "{}" && json !== "null") return json;
    } catch {
      // cycles, BigInt: try its text instead
    }
    try {
      const text = String(value);
      if (text !== "" && text !== "[object Object]") return text;
    } catch {
      // no conversion to text (an object without a prototype)
    }
  }
  return FALLBACK;
}
