// Exchange files against other ZIP tools: what we write must open anywhere,
// and what the common tools write must open here.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { buildExchangeFile, ExchangeFileError, MSG, readExchangeFile } from "./codec";
import { sampleNote } from "./test-support";

let dir = "";
beforeAll(() => {
  dir = mkdtempSync(join(tmpdir(), "paperwick-exchange-"));
});
afterAll(() => {
  rmSync(dir, { recursive: true, force: true });
});

const run = (cmd: string, args: string[], input?: string) =>
  execFileSync(cmd, args, { cwd: dir, input, encoding: "utf8", stdio: [input === undefined ? "ignore" : "pipe", "pipe", "pipe"] });

describe("files we write", () => {
  it("pass unzip -t and read in Python's zipfile with the expected layout", () => {
    const notes = [sampleNote(1), sampleNote(2, { html: "Ünïcode ✓ 🗒" })];
    const path = join(dir, "ours.paperwick");
    writeFileSync(path, buildExchangeFile(notes, "#work", 1767225600000));

    expect(run("unzip", ["-t", path])).toMatch(/No errors detected/);

    const report = JSON.parse(run("python3", ["-c", PY_INSPECT, path])) as {
      entries: { name: string; method: number; date: number[]; extra: string; comment: string; flags: number }[];
      comment: string;
      manifest: Record<string, unknown>;
      notes: unknown;
    };
    expect(report.entries.map((e) => e.name)).toEqual(["manifest.json", "notes.json"]);
    for (const e of report.entries) {
      expect(e).toMatchObject({ method: 8, date: [2026, 1, 1, 0, 0, 0], extra: "", comment: "" });
      expect(e.flags & 0x1).toBe(0);
    }
    expect(report.comment).toBe("");
    expect(report.manifest).toEqual({
      format: "paperwick",
      version: 1,
      minor: 0,
      appVersion: "0.1.4",
      createdAt: 1767225600000,
      kind: "board",
      noteCount: 2,
      title: "#work",
    });
    expect(report.notes).toEqual({ notes });
  });
});

const PY_INSPECT = `
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print(json.dumps({
        "entries": [{"name": i.filename, "method": i.compress_type, "date": list(i.date_time),
                     "extra": i.extra.hex(), "comment": i.comment.decode(), "flags": i.flag_bits}
                    for i in z.infolist()],
        "comment": z.comment.decode(),
        "manifest": json.loads(z.read("manifest.json")),
        "notes": json.loads(z.read("notes.json")),
    }))
`;

const PY_WRITE = `
import io, sys, zipfile
out, method, stream = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "stream"
manifest, notes = open("manifest.json", "rb").read(), open("notes.json", "rb").read()

class Unseekable(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)

with open(out, "wb") as f:
    target = Unseekable(f) if stream else f
    with zipfile.ZipFile(target, "w", compression=method) as z:
        if stream:
            # Written through open(): sizes follow the data in descriptors.
            with z.open("notes.json", "w") as w: w.write(notes)
            with z.open("manifest.json", "w") as w: w.write(manifest)
        else:
            z.writestr("notes.json", notes)
            z.writestr("manifest.json", manifest)
`;

describe("files other tools write", () => {
  const notes = [sampleNote(1), sampleNote(2)];
  const manifest = { format: "paperwick", version: 1 };

  beforeAll(() => {
    writeFileSync(join(dir, "manifest.json"), JSON.stringify(manifest, null, 2));
    writeFileSync(join(dir, "notes.json"), JSON.stringify({ notes }, null, 2));
  });

  it.each<[string, string, string[]]>([
    ["zip, deflated", "zip", ["-q", "-X", "zip-deflated.paperwick", "notes.json", "manifest.json"]],
    ["zip, stored", "zip", ["-q", "-0", "zip-stored.paperwick", "manifest.json", "notes.json"]],
    ["zip, with ZIP64 records", "zip", ["-q", "-fz", "zip-64.paperwick", "manifest.json", "notes.json"]],
    ["zip, level 9 with a comment", "zip", ["-q", "-9", "-z", "zip-comment.paperwick", "manifest.json", "notes.json"]],
    ["Python zipfile, deflated", "python3", ["-c", PY_WRITE, "py-deflated.paperwick", "8", "seek"]],
    ["Python zipfile, stored", "python3", ["-c", PY_WRITE, "py-stored.paperwick", "0", "seek"]],
    ["Python zipfile, streamed with data descriptors", "python3", ["-c", PY_WRITE, "py-stream.paperwick", "8", "stream"]],
  ])("%s", (_name, cmd, args) => {
    // zip -z reads the archive comment from standard input.
    run(cmd, args, args.includes("-z") ? "a comment from the zip tool\n.\n" : undefined);
    const file = readExchangeFile(
      readFileSync(
        join(
          dir,
          args.find((a) => a.endsWith(".paperwick"))!,
        ),
      ),
    );
    expect(file.manifest).toEqual(manifest);
    expect(file.notes).toEqual(notes);
  });

  it.each<[string, string[]]>([
    ["zip, encrypted", ["-q", "-P", "secret", "zip-encrypted.paperwick", "manifest.json", "notes.json"]],
    ["zip, bzip2", ["-q", "-Z", "bzip2", "zip-bzip2.paperwick", "manifest.json", "notes.json"]],
  ])("refuses %s", (_name, args) => {
    run("zip", args);
    const bytes = readFileSync(
      join(
        dir,
        args.find((a) => a.endsWith(".paperwick"))!,
      ),
    );
    expect(() => readExchangeFile(bytes)).toThrow(new ExchangeFileError(MSG.notOpenable));
  });
});
