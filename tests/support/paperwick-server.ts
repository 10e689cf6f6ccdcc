// Starts a throw-away paperwick-server on a loopback port, for the tests and
// benchmarks that sign in or sync against the real service.
import { spawn, type ChildProcess } from "node:child_process";

export interface RunningServer {
  process: ChildProcess;
  port: number;
  /** The address passkeys accept: "localhost" mapped to the loopback port. */
  origin: string;
}

/**
 * Runs `binary` on 127.0.0.1 with an SQLite database in `dir` (plus any
 * further arguments) and resolves once it says which port it listens on.
 */
export async function startPaperwickServer(binary: string, dir: string, extra: string[] = []): Promise<RunningServer> {
  const process = spawn(binary, ["--listen", "127.0.0.1:0", "--db", `sqlite:${dir}/db.sqlite`, ...extra], {
    stdio: ["ignore", "ignore", "pipe"],
  });
  const port = await new Promise<number>((done, fail) => {
    let text = "";
    const timer = setTimeout(() => fail(new Error(`paperwick-server did not start: ${text}`)), 15000);
    process.once("exit", (code) => fail(new Error(`paperwick-server ended (${code}): ${text}`)));
    process.stderr!.on("data", (d: Buffer) => {
      text += d.toString();
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(text);
      if (m) {
        clearTimeout(timer);
        done(Number(m[1]));
      }
    });
  });
  return { process, port, origin: `http://localhost:${port}` };
}
