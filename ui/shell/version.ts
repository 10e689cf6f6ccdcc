// The program's version, kept in package.json alone (the host's build reads it
// from there too).
import { version } from "../../package.json";

export const VERSION: string = version;
