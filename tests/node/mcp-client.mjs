// Drives `plimo mcp` with the official MCP TypeScript SDK, as a code agent would.
//
//   node mcp-client.mjs <plimo> <data-dir> <mode>
//
// <mode> "full": a running instance is expected; "down": none is. The environment is handed on
// to the server. Prints one JSON object with what the client saw; exit 0 when the run got to its
// end, 1 on an unexpected failure (printed as {"failure": ...}).
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [plimo, dataDir, mode] = process.argv.slice(2);

const transport = new StdioClientTransport({
  command: plimo,
  args: ['--data-dir', dataDir, 'mcp'],
  env: { ...process.env },
  stderr: 'pipe',
});
let serverErr = '';
transport.stderr?.on('data', (chunk) => {
  serverErr += chunk;
});
const client = new Client({ name: 'plimo-test', version: '1.0.0' });

// A call's outcome in a comparable form: the result, or the error the SDK raised.
async function call(name, args) {
  try {
    const r = await client.callTool(args === undefined ? { name } : { name, arguments: args });
    return {
      isError: r.isError,
      ok: r.structuredContent?.ok,
      code: r.structuredContent?.error?.code ?? null,
      message: r.structuredContent?.error?.message ?? null,
      data: r.structuredContent?.data,
      textMatches: r.content?.length === 1 && r.content[0].type === 'text' &&
        JSON.stringify(JSON.parse(r.content[0].text)) === JSON.stringify(r.structuredContent),
    };
  } catch (e) {
    return { thrown: true, code: e.code ?? null, message: e.message };
  }
}

const seen = {};
try {
  await client.connect(transport);
  seen.server = client.getServerVersion();
  seen.capabilities = client.getServerCapabilities();
  seen.instructions = client.getInstructions();
  seen.ping = await client.ping();
  if (mode === 'full') {
    const { tools } = await client.listTools();
    seen.toolCount = tools.length;
    seen.firstTool = tools[0].name;
    seen.lastTool = tools[tools.length - 1].name;
    seen.hasCapabilities = tools.some((t) => t.name === 'get_capabilities');
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    seen.annotations = {
      get_health: byName.get_health?.annotations,
      delete_scene: byName.delete_scene?.annotations,
      create_scene: byName.create_scene?.annotations,
    };
    seen.getActorSchema = byName.get_actor?.inputSchema;

    seen.health = await call('get_health');
    seen.create = await call('create_scene', { name: 'Stage' });
    seen.open = await call('open_scene', { name: 'Stage' });
    seen.state = await call('get_state');
    seen.scene = await call('get_scene', { name: 'Stage' });
    seen.scenes = await call('list_scenes', {});
    seen.openMissing = await call('open_scene', { name: 'Missing' });
    seen.actorWithoutId = await call('get_actor', {});
    seen.actorWithObjectId = await call('get_actor', { id: { n: 1 } });
    seen.actorWithTextId = await call('get_actor', { id: 'x y' });
    seen.argumentsNotObject = await call('get_state', 5);
    seen.unknownTool = await call('no_such_tool', {});
    seen.capabilitiesCall = await call('get_capabilities');
    seen.facecam = await call('get_facecam');
    seen.facecamRegister = await call('register_facecam', { track_id: 1, name: 'A', slot: 0 });
    seen.rigwiseSizeFit = await call('get_rigwise_size_fit', { id: 1 });
    seen.rigwiseSizeFitStart = await call('rigwise_size_fit', { id: 1, seconds: 10, apply: true });
  } else {
    seen.state = await call('get_state');
  }
  // End the input as a client going away does and see how the server ends.
  const child = transport._process;
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  child.stdin.end();
  seen.exit = await exited;
  await client.close();
  seen.serverErr = serverErr;
  console.log(JSON.stringify(seen));
  process.exit(0);
} catch (e) {
  console.log(JSON.stringify({ failure: String(e?.stack ?? e), seen, serverErr }));
  process.exit(1);
}
