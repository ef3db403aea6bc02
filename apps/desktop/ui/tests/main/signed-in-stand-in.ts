// The stand-in service started for a describe block, with an account signed in afresh before each test.
import { afterAll, beforeAll, beforeEach } from "vitest";
import { makeClient, rpcCall } from "../../src/main/api/client";
import { StandInService } from "../../test-support/service/server";

export function signedInStandIn(email = "ada@example.com") {
  const service = new StandInService();
  let base = "";
  let client: ReturnType<typeof makeClient> | null = null;
  const post = (name: string, body: unknown) =>
    fetch(`${base}/__stand-in/${name}`, { method: "POST", body: JSON.stringify(body) });
  beforeAll(async () => {
    base = await service.start();
  });
  afterAll(() => service.stop());
  beforeEach(async () => {
    await post("reset", {});
    await post("account", { email });
    const { token } = (await (await post("session", { email })).json()) as { token: string };
    client = makeClient(rpcCall({ base, sessionToken: async () => token, onUnauthorized: () => {}, count: () => {} }));
  });
  return {
    service,
    post,
    get client() {
      if (!client) throw new Error("the stand-in client exists only inside a test");
      return client;
    },
  };
}
