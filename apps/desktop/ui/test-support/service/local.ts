// The stand-in run on its own as a local test service (scripts/local-service), for trying the
// service-backed screens by hand without an account: any e-mail address signs in with PASSWORD, and OTP is
// the code wherever one is asked. Writes its address, the password and the code into the folder given as
// the first argument (the address last, once it listens) and serves until it gets SIGTERM. A second
// argument fixes the port (for pages built against a known address); by default any free one is taken.
import { renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { OTP, StandInService } from "./server";

const PASSWORD = "quon-local";

const folder = process.argv[2];
if (!folder) {
  console.error("usage: local.ts <folder> [port]");
  process.exit(2);
}
const service = new StandInService({ anyEmailPassword: PASSWORD });
const url = await service.start(Number(process.argv[3] ?? 0));
writeFileSync(join(folder, "password"), PASSWORD);
writeFileSync(join(folder, "code"), OTP);
writeFileSync(join(folder, "address.partial"), url);
renameSync(join(folder, "address.partial"), join(folder, "address"));
process.on("SIGTERM", () => {
  void service.stop().then(() => process.exit(0));
});
