// A session of the official Model Context Protocol client against `tavcli mcp`, over its stdio
// transport: initialize, list the tools, tool calls on a workspace with progress notifications,
// an error result, a call given a working folder, a long call cancelled, and the workspace reused.
//
//   node client.mjs <config.json>
//
// The configuration (written by the tavcli tests) names the program, its application-data
// folder, the workspace, its root, the expected tool names and the environment to add. Exits 0
// when every check held; otherwise prints what did not and exits 1.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const config = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Calls on a busy machine may take a while; progress does not count as an answer.
const patient = { timeout: 300000 };

const transport = new StdioClientTransport({
  command: config.program,
  args: ["mcp", `--appdata:${config.appdata}`],
  env: { ...process.env, ...config.env },
  stderr: "pipe",
});
let serverErrors = "";
transport.stderr?.on("data", (chunk) => (serverErrors += chunk));

const client = new Client({ name: "tavrin-tests", version: "1.0.0" });
const clientErrors = [];
client.onerror = (error) => clientErrors.push(String(error));

async function main() {
  await client.connect(transport);
  // Every message from the server as the transport delivered it, and every one sent to it.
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
  assert.equal(client.getServerVersion().name, "tavcli");

  // The tools: every command but the hosting modes, the workspace host and the tool server.
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name), config.expectedTools);
  const login = tools.find((tool) => tool.name === "login");
  assert.equal(login.inputSchema.required, undefined);
  assert.equal(login.inputSchema.properties.server.description, "Required (here or inside options).");
  const add = tools.find((tool) => tool.name === "add");
  assert.deepEqual(Object.keys(add.inputSchema.properties).slice(0, 4), ["cwd", "_meta", "options", "server"]);
  assert.equal(add.inputSchema.required, undefined);
  console.log("ok tools");

  // A call with progress: started, running, completed, then the response.
  const progress = [];
  const small = path.join(config.root, "small.txt");
  let result = await client.callTool(
    { name: "add", arguments: { workspace: config.workspace, file: small } },
    undefined,
    { ...patient, onprogress: (update) => progress.push(update) },
  );
  assert.equal(result.structuredContent.ok, true, JSON.stringify(result));
  assert.equal(result.isError, undefined);
  assert.deepEqual(result.content, [{ type: "text", text: "add succeeded" }]);
  assert.deepEqual(progress[0], { progress: 0, total: 100, message: "Started add" });
  assert.equal(progress[1].progress, 50);
  // The last notification comes right before the response; the client hands notifications to its
  // handler a step later than responses, so only the transport sees it in its place.
  const addCall = sent.find((message) => message.method === "tools/call" && message.params.name === "add");
  const answer = received.findIndex((message) => message.id === addCall.id);
  assert.deepEqual(received[answer - 1].params, {
    progressToken: addCall.params._meta.progressToken,
    progress: 100,
    total: 100,
    message: "add completed",
  });
  console.log("ok progress");

  // The loaded workspace serves the next call.
  result = await client.callTool({ name: "list-ops", arguments: { workspace: config.workspace } }, undefined, patient);
  assert.equal(result.structuredContent.exitCode, 0, JSON.stringify(result));
  assert.match(result.structuredContent.stdout, /small\.txt/);

  // An error result: a usage error of the command.
  result = await client.callTool(
    { name: "submit-changelist", arguments: { workspace: config.workspace, clid: "0" } }, undefined, patient);
  assert.equal(result.isError, true);
  assert.equal(result.structuredContent.exitCode, 2);
  assert.equal(result.content[0].text, "submit-changelist failed (exit 2)");
  assert.match(result.structuredContent.stderr, /Missing required option: description/);
  console.log("ok error result");

  // A working folder: the workspace is inferred from it and the file named relative to it.
  result = await client.callTool(
    { name: "submit-files", arguments: { cwd: config.root, options: { file: "small.txt", description: "Small file" } } },
    undefined,
    patient,
  );
  assert.equal(result.structuredContent.ok, true, JSON.stringify(result));
  console.log("ok cwd");

  // A long call cancelled while its files are on their way.
  const big = path.join(config.root, "big.bin");
  result = await client.callTool({ name: "add", arguments: { workspace: config.workspace, file: big } }, undefined, patient);
  assert.equal(result.structuredContent.ok, true, JSON.stringify(result));
  const controller = new AbortController();
  const cancelledRequest = client.callTool(
    { name: "submit-changelist", arguments: { workspace: config.workspace, clid: "0", description: "Big file" } },
    undefined,
    {
      ...patient,
      signal: controller.signal,
      onprogress: (update) => {
        if (update.message.includes("Transferring files")) controller.abort("changed my mind");
      },
    },
  );
  await assert.rejects(cancelledRequest);
  // The client told the server; the server answers the cancelled call once it has stopped.
  const call = sent.find((message) => message.params?.arguments?.description === "Big file");
  const cancel = sent.find((message) => message.method === "notifications/cancelled");
  assert.equal(cancel.params.requestId, call.id);
  let response;
  for (let i = 0; i < 1200 && !response; ++i) {
    response = received.find((message) => message.id === call.id);
    if (!response) await sleep(100);
  }
  assert.ok(response, "no response to the cancelled call");
  assert.equal(response.result.isError, true);
  assert.equal(response.result.structuredContent.cancelled, true);
  assert.equal(response.result.structuredContent.ok, false);
  assert.equal(response.result.content[0].text, "submit-changelist cancelled");
  await client.ping();
  result = await client.callTool({ name: "list-ops", arguments: { workspace: config.workspace } }, undefined, patient);
  assert.match(result.structuredContent.stdout, /big\.bin/);
  assert.doesNotMatch(result.structuredContent.stdout, /small\.txt/);
  console.log("ok cancel");

  await client.close();
}

try {
  await main();
  process.exit(0);
} catch (error) {
  console.log(`FAILED: ${error.stack ?? error}`);
  console.log(`client errors: ${clientErrors.join("\n")}`);
  console.log(`server standard error: ${serverErrors}`);
  process.exit(1);
}
