// A further D-Bus session with a throw-away Secret Service of its own
// (tools/with-keyring), for a second program running beside the first: the
// program is a single instance per session bus and keeps its sign-in secret
// in the bus's Secret Service, so two "computers" at once need two buses.
//
//   const bus = await startSessionBus();
//   const b = await launchApp({ env: { ...bus.env } });
//   ...
//   await bus.stop();
import { spawn } from "node:child_process";
import { join } from "node:path";
import { ROOT } from "./harness";

export interface SessionBus {
  /** The environment that points a program at this bus. */
  env: { DBUS_SESSION_BUS_ADDRESS: string };
  /** Ends the keyring and the bus and removes the keyring's files. */
  stop(): Promise<void>;
}

/**
 * `env` is the bus's own environment: where it looks for the D-Bus services it
 * may start (the data folders of HOME or XDG_DATA_HOME, and XDG_DATA_DIRS),
 * and what the programs it starts inherit.
 */
export async function startSessionBus(env: NodeJS.ProcessEnv = process.env): Promise<SessionBus> {
  // The command prints the bus address and waits for its input to close;
  // with-keyring then stops its daemon and removes its files, and
  // dbus-run-session ends the bus.
  const child = spawn("bash", [join(ROOT, "tools/with-keyring"), "sh", "-c", 'printf "%s\\n" "$DBUS_SESSION_BUS_ADDRESS"; read _'], {
    env,
    stdio: ["pipe", "pipe", "inherit"],
  });
  const address = await new Promise<string>((done, fail) => {
    let text = "";
    const timer = setTimeout(() => fail(new Error("the second session bus did not start")), 20000);
    child.once("exit", (code) => fail(new Error(`the second session bus ended (${code})`)));
    child.stdout!.on("data", (d: Buffer) => {
      text += d.toString();
      const line = text.split("\n")[0];
      if (text.includes("\n") && line) {
        clearTimeout(timer);
        done(line);
      }
    });
  });
  return {
    env: { DBUS_SESSION_BUS_ADDRESS: address },
    stop: () =>
      new Promise<void>((done) => {
        if (child.exitCode !== null || child.signalCode !== null) return done();
        const timer = setTimeout(() => {
          child.kill("SIGKILL");
          done();
        }, 10000);
        child.once("exit", () => {
          clearTimeout(timer);
          done();
        });
        child.stdin!.end();
      }),
  };
}
