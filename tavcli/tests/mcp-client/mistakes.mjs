// The official Model Context Protocol client meets `tavcli mcp` the way an agent's mistakes do:
// every tool's input schema is checked with the SDK's own validator (the documented "options"
// object satisfies it), an argument a command does not take and a positional are refused by name,
// a submit with nothing to submit says so, and a call cancelled while its log-in waits on a TLS
// handshake ends at once.
//
//   node mistakes.mjs <config.json>
//
// The configuration (written by the tavcli tests) names the program, its application-data folder
// and the workspace. Exits 0 when every check held; otherwise prints what did not and exits 1.
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { AjvJsonSchemaValidator } from "@modelcontextprotocol/sdk/validation/ajv";

const config = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const patient = { timeout: 300000 };

const transport = new StdioClientTransport({
  command: config.program,
  args: ["mcp", `--appdata:${config.appdata}`],
  env: { ...process.env },
  stderr: "pipe",
});
let serverErrors = "";
transport.stderr?.on("data", (chunk) => (serverErrors += chunk));
const client = new Client({ name: "tavrin-mistakes", version: "1.0.0" });

async function main() {
  await client.connect(transport);
  const received = [];
  const sent = [];
  const deliver = transport.onmessage;
  transport.onmessage = (message, extra) => {
    received.push(message);
    deliver(message, extra);
  };
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    sent.push(message);
    return send(message, options);
  };

  // Every schema compiles; a call that gives its required options inside "options" is valid, and
  // so is one that gives them at the top level or mixes both.
  const validator = new AjvJsonSchemaValidator();
  const { tools } = await client.listTools();
  assert.equal(tools.length, 56);
  for (const tool of tools) {
    const check = validator.getValidator(tool.inputSchema);
    assert.equal(check({}).valid, true, tool.name);
    assert.equal(tool.inputSchema.required, undefined, tool.name);
  }
  const submit = validator.getValidator(tools.find((tool) => tool.name === "submit-changelist").inputSchema);
  for (const args of [
    { options: { clid: 0, description: "x" } },
    { clid: 0, description: "x" },
    { clid: "0", options: { description: "x" } },
  ])
    assert.equal(submit(args).valid, true, JSON.stringify(args));
  console.log("ok schemas");

  // What a command does not take is refused by name, before anything runs.
  const refusals = [
    [{ name: "sync", arguments: { workspace: config.workspace, cild: 999999 } }, "Unknown option for sync: cild"],
    [{ name: "sync", arguments: { options: { Bogus: 1, clid: 0 } } }, "Unknown option for sync: Bogus"],
    [
      { name: "hello-agents", arguments: { positionals: ["extra"] } },
      "Unexpected argument for hello-agents: extra (the command takes options by name only)",
    ],
  ];
  for (const [call, text] of refusals) {
    const result = await client.callTool(call, undefined, patient);
    assert.deepEqual(result, {
      content: [{ type: "text", text }],
      structuredContent: { ok: false, error: text },
      isError: true,
    });
  }
  console.log("ok refusals");

  // The documented "options" object reaches the command, which says why it cannot submit.
  const empty = await client.callTool(
    { name: "submit-changelist", arguments: { workspace: config.workspace, options: { clid: 0, description: "x" } } },
    undefined,
    patient,
  );
  assert.equal(empty.isError, true);
  assert.equal(empty.structuredContent.exitCode, 1);
  assert.equal(
    empty.structuredContent.stderr.split("\n").filter((line) => line.startsWith("Result: ")).join("\n"),
    "Result: InvalidFileOperation: nothing to submit: the changelist default holds no file operations (add, edit or " +
      "delete files first).",
  );
  console.log("ok nothing to submit");

  // A log-in held in its TLS handshake (the server takes the connection and never answers) ends
  // with the cancellation, not with the handshake's time limit.
  const silent = net.createServer(() => {});
  const connected = new Promise((resolve) => silent.once("connection", resolve));
  await new Promise((resolve) => silent.listen(0, "127.0.0.1", resolve));
  const endpoint = `127.0.0.1:${silent.address().port}`;
  const controller = new AbortController();
  const held = client.callTool(
    {
      name: "list-users",
      arguments: { server: endpoint, user: "nobody", servercertthumbprint: "A".repeat(64) },
    },
    undefined,
    { ...patient, signal: controller.signal },
  );
  await connected;
  controller.abort("changed my mind");
  await assert.rejects(held);
  const call = sent.find((message) => message.params?.arguments?.server === endpoint);
  let response;
  for (let i = 0; i < 1200 && !response; ++i) {
    response = received.find((message) => message.id === call.id);
    if (!response) await sleep(100);
  }
  assert.ok(response, "no response to the cancelled call");
  assert.equal(response.result.content[0].text, "list-users cancelled");
  assert.equal(response.result.structuredContent.stderr, "Failed to log in: cancelled\n");
  silent.close();
  console.log("ok cancelled handshake");

  await client.close();
}

try {
  await main();
  process.exit(0);
} catch (error) {
  console.log(`FAILED: ${error.stack ?? error}`);
  console.log(`server standard error: ${serverErrors}`);
  process.exit(1);
}
