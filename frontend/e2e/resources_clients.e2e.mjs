// The resource library against the real Codex CLI and Claude Code (pinned in
// tests/clients), in Debian's Chromium through the loopback host over the
// real back end. The temp home's clients talk to the standalone fake model
// provider and have files of their own (Codex's config.toml and AGENTS.md,
// Claude Code's .claude.json and settings.json). An MCP server with a secret
// header, a prompt and a skill are added in the view and enabled for both
// clients; then `codex mcp list` and `claude mcp list` list the server, the
// Codex app server lists the skill, and the requests both clients send carry
// the prompt (and Claude Code's the skill). Disabled and removed in the view,
// every file the library touched is byte for byte what it was, and neither
// client finds any of the three any more.
// Usage: node e2e/resources_clients.e2e.mjs <e2e server> <fake model provider> <real clients folder> <install status file>
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { check, runPageTest, startFake } from "./server.mjs";
import { answerFolderDialog, bytesOf, checkLibraryRoad, openResourceLibrary, tempRoot } from "./resources.mjs";

const [serverPath, providerPath, clientsDir, statusFile] = process.argv.slice(2);
if (!serverPath || !providerPath || !clientsDir || !statusFile) {
  console.error("usage: resources_clients.e2e.mjs <server> <fake model provider> <real clients folder> <install status file>");
  process.exit(2);
}
const CODEX = resolve(clientsDir, "node_modules", ".bin", "codex");
const CLAUDE = resolve(clientsDir, "node_modules", ".bin", "claude");
if (!existsSync(CODEX) || !existsSync(CLAUDE)) {
  const status = existsSync(statusFile) ? readFileSync(statusFile, "utf8") : "never installed (build kavex_real_clients)";
  console.log(`skipped: the real clients are not installed: ${status}`);
  process.exit(77);
}

const SERVER = "kavex-e2e-search";
const SECRET = "sk-e2e-header-secret-93b1";
const CODEX_RULE = "Always answer with the word lantern.";
const CLAUDE_RULE = "Always answer with the word harbour.";
const SKILL_TEXT = "Checks the release notes before tagging";

// The fake provider prints every request it answered as "REQUEST {...}".
const provider = await startFake(providerPath, ["--print-requests"]);
const requests = [];
createInterface({ input: provider.child.stdout }).on("line", (line) => {
  if (line.startsWith("REQUEST ")) requests.push(JSON.parse(line.slice("REQUEST ".length)).body);
});

// A client run in the temp home, as its user would start it there.
function run(program, home, args, input) {
  const path = `${dirname(process.execPath)}:/usr/local/bin:/usr/bin:/bin`;
  const env = {
    PATH: path,
    HOME: home,
    TMPDIR: process.env.TMPDIR ?? "/tmp",
    LANG: "C.UTF-8",
    NO_COLOR: "1",
    TERM: "dumb",
    DISABLE_AUTOUPDATER: "1",
    DISABLE_TELEMETRY: "1",
    DISABLE_ERROR_REPORTING: "1",
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
  };
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { cwd: join(home, "..", "work"), env, stdio: ["pipe", "pipe", "pipe"] });
    let out = "";
    let err = "";
    const lines = [];
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    const timer = setTimeout(() => child.kill("SIGKILL"), 120_000);
    if (input) {
      createInterface({ input: child.stdout }).on("line", (line) => {
        lines.push(line);
        if (input.done(line)) child.stdin.end();
      });
      for (const line of input.send) child.stdin.write(`${line}\n`);
    } else {
      child.stdin.end();
    }
    child.on("error", reject);
    child.on("close", (status) => {
      clearTimeout(timer);
      resolve({ status, out, err, lines });
    });
  });
}

// The skills the real Codex lists (its app server's skills/list).
async function codexSkills(home) {
  const answered = await run(CODEX, home, ["app-server"], {
    send: [
      JSON.stringify({ method: "initialize", id: 1, params: { clientInfo: { name: "kavex-tests", version: "1" } } }),
      JSON.stringify({ method: "initialized" }),
      JSON.stringify({ method: "skills/list", id: 2, params: {} }),
    ],
    done: (line) => line.includes('"id":2'),
  });
  const reply = answered.lines.map((l) => JSON.parse(l)).find((m) => m.id === 2);
  check(reply && reply.result, `skills/list answered: ${answered.lines.join("\n")}\n${answered.err}`);
  return reply.result.data.flatMap((folder) => folder.skills ?? []).map((s) => s.name);
}

// What one prompt to the client sent to the provider.
async function sent(program, home, args) {
  const before = requests.length;
  const answered = await run(program, home, args);
  check(answered.status === 0, `${args.join(" ")}: ${answered.status}\n${answered.out}\n${answered.err}`);
  const deadline = Date.now() + 10_000;
  while (requests.length === before && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  check(requests.length > before, `${args.join(" ")} sent nothing to the provider`);
  return requests.slice(before).join("\n");
}

// Every file under the folders and the files themselves, with their bytes;
// Codex's own system skills (which it writes again at each start) left out.
function state(paths) {
  const out = {};
  const walk = (p) => {
    if (!existsSync(p) || p.endsWith(join(".codex", "skills", ".system"))) return;
    if (statSync(p).isDirectory()) for (const name of readdirSync(p)) walk(join(p, name));
    else out[p] = readFileSync(p).toString("base64");
  };
  paths.forEach(walk);
  return out;
}

await runPageTest(
  {
    script: "resources_clients.e2e.mjs",
    env: {},
    browserOptions: { viewport: { width: 1200, height: 800 } },
  },
  async ({ page, server }) => {
    const root = tempRoot(server);
    const home = join(root, "home");
    const write = (path, text) => {
      mkdirSync(dirname(path), { recursive: true });
      writeFileSync(path, text);
    };
    mkdirSync(join(root, "work"), { recursive: true });
    write(
      join(home, ".codex", "config.toml"),
      `# 我的 Codex 配置\nmodel = "gpt-5.1"\nmodel_provider = "fake"\n\n[model_providers.fake]\nname = "fake"\n` +
        `base_url = "${provider.info.base_url}"\nwire_api = "responses"\nexperimental_bearer_token = "sk-test"\n`,
    );
    write(join(home, ".codex", "AGENTS.md"), "# 我的规则\n\n回答前先检查测试。\n");
    write(join(home, ".claude", "settings.json"), JSON.stringify({ env: { ANTHROPIC_BASE_URL: provider.info.origin, ANTHROPIC_AUTH_TOKEN: "sk-test" } }));
    write(join(root, "skill-source", "release-check", "SKILL.md"), `---\nname: Release check\ndescription: ${SKILL_TEXT}\n---\nRead CHANGES.md.\n`);
    // The clients' own first start writes their state files; what the library
    // then touches is compared with what they hold after it.
    for (const [program, args] of [
      [CLAUDE, ["mcp", "list"]],
      [CLAUDE, ["-p", "say hello"]],
      [CODEX, ["mcp", "list"]],
    ])
      await run(program, home, args);
    const touched = [
      join(home, ".codex", "config.toml"),
      join(home, ".codex", "AGENTS.md"),
      join(home, ".codex", "skills"),
      join(home, ".claude.json"),
      join(home, ".claude", "CLAUDE.md"),
      join(home, ".claude", "skills"),
    ];
    const before = state(touched);
    check(before[join(home, ".claude.json")] !== undefined, "Claude Code keeps its .claude.json in the home");

    const from = server.lines.length;
    await openResourceLibrary(page, server);

    // The MCP server for both clients, its header typed into a password field.
    const mcp = page.getByRole("region", { name: "MCP 服务器" });
    for (const [client, label] of [
      ["codex", "Codex"],
      ["claude", "Claude Code CLI"],
    ]) {
      await mcp.getByRole("button", { name: "添加服务器" }).click();
      const dialog = page.getByRole("dialog", { name: "添加 MCP 服务器" });
      await dialog.getByLabel("客户端").selectOption(client);
      await dialog.getByLabel("名称").fill(SERVER);
      await dialog.getByLabel("传输方式").selectOption("http");
      await dialog.getByLabel("地址").fill("http://127.0.0.1:9/mcp");
      await dialog.getByRole("button", { name: "添加请求头" }).click();
      await dialog.getByLabel("请求头名称").fill("Authorization");
      await dialog.getByLabel("请求头的值").fill(`Bearer ${SECRET}`);
      await dialog.getByRole("button", { name: "保存到资源库" }).click();
      const row = mcp.getByRole("listitem", { name: `${SERVER}（${label}）` });
      await row.getByRole("button", { name: "启用" }).click();
      await row.getByText("已启用").waitFor();
    }
    check(!(await page.innerText("body")).includes(SECRET), "the header's value is never shown");

    // A prompt for each client.
    await page.getByRole("tab", { name: "提示词" }).click();
    const prompts = page.getByRole("region", { name: "提示词" });
    for (const [client, label, rule] of [
      ["codex", "Codex", CODEX_RULE],
      ["claude", "Claude Code CLI", CLAUDE_RULE],
    ]) {
      await prompts.getByRole("button", { name: "新建提示词" }).click();
      const dialog = page.getByRole("dialog", { name: "新建提示词" });
      await dialog.getByLabel("客户端").selectOption(client);
      await dialog.getByLabel("名称").fill(`E2E ${label}`);
      await dialog.getByLabel("内容").fill(`${rule}\n`);
      await dialog.getByRole("button", { name: "保存" }).click();
      const row = prompts.getByRole("listitem", { name: `E2E ${label}（${label}）` });
      await row.getByRole("button", { name: "启用" }).click();
      await row.getByText("已启用").waitFor();
    }

    // A skill from a folder, for both clients.
    await page.getByRole("tab", { name: "技能" }).click();
    const skills = page.getByRole("region", { name: "技能" });
    answerFolderDialog(server, join(root, "skill-source", "release-check"));
    await skills.getByRole("button", { name: "导入文件夹" }).click();
    const skill = skills.getByRole("list", { name: "技能列表" }).getByRole("listitem", { name: "Release check" });
    for (const label of ["Codex", "Claude Code CLI"]) {
      await skill.getByRole("button", { name: `启用 Release check（${label}）` }).click();
      await skill.getByRole("button", { name: `停用 Release check（${label}）` }).waitFor();
    }

    // What the real clients make of it.
    const codexList = await run(CODEX, home, ["mcp", "list"]);
    check(codexList.status === 0 && codexList.out.includes(SERVER) && codexList.out.includes("http://127.0.0.1:9/mcp"), `codex mcp list:\n${codexList.out}${codexList.err}`);
    const claudeList = await run(CLAUDE, home, ["mcp", "list"]);
    check(claudeList.out.includes(`${SERVER}: http://127.0.0.1:9/mcp (HTTP)`), `claude mcp list:\n${claudeList.out}${claudeList.err}`);
    check((await codexSkills(home)).includes("Release check"), "the Codex app server lists the skill");
    const codexSent = await sent(CODEX, home, ["exec", "--skip-git-repo-check", "say hello"]);
    check(codexSent.includes(CODEX_RULE), "Codex sends the prompt of its AGENTS.md");
    const claudeSent = await sent(CLAUDE, home, ["-p", "say hello"]);
    check(claudeSent.includes(CLAUDE_RULE), "Claude Code sends the prompt of its CLAUDE.md");
    check(claudeSent.includes(SKILL_TEXT), "Claude Code offers the skill");

    // Disabled and removed in the view.
    for (const label of ["Codex", "Claude Code CLI"]) {
      await skill.getByRole("button", { name: `停用 Release check（${label}）` }).click();
      await skill.getByRole("button", { name: `启用 Release check（${label}）` }).waitFor();
    }
    await skill.getByRole("button", { name: "卸载" }).click();
    await page.getByRole("dialog", { name: "卸载技能" }).getByRole("button", { name: "卸载" }).click();
    await skills.getByRole("status").filter({ hasText: "已卸载“Release check”" }).waitFor();
    await page.getByRole("tab", { name: "提示词" }).click();
    for (const label of ["Codex", "Claude Code CLI"]) {
      const row = prompts.getByRole("listitem", { name: `E2E ${label}（${label}）` });
      await row.getByRole("button", { name: "停用" }).click();
      await row.getByRole("button", { name: "删除" }).click();
      await page.getByRole("dialog", { name: "删除提示词" }).getByRole("button", { name: "删除" }).click();
      await row.waitFor({ state: "detached" });
    }
    await page.getByRole("tab", { name: "MCP 服务器" }).click();
    for (const label of ["Codex", "Claude Code CLI"]) {
      const row = mcp.getByRole("listitem", { name: `${SERVER}（${label}）` });
      await row.getByRole("button", { name: "停用" }).click();
      await row.getByRole("button", { name: "移除" }).click();
      await page.getByRole("dialog", { name: "移除 MCP 本地副本" }).getByRole("button", { name: "移除" }).click();
      await row.waitFor({ state: "detached" });
    }

    // Byte for byte as the clients had them, and nothing of the three is found.
    const after = state(touched);
    for (const path of new Set([...Object.keys(before), ...Object.keys(after)]))
      check(before[path] === after[path], `${path} is not as it was:\n${after[path] ? Buffer.from(after[path], "base64").toString() : "(missing)"}`);
    const codexAgain = await run(CODEX, home, ["mcp", "list"]);
    check(!codexAgain.out.includes(SERVER), "codex mcp list no longer lists the server");
    const claudeAgain = await run(CLAUDE, home, ["mcp", "list"]);
    check(!claudeAgain.out.includes(SERVER), "claude mcp list no longer lists the server");
    check(!(await codexSkills(home)).includes("Release check"), "the Codex app server no longer lists the skill");
    const claudeLater = await sent(CLAUDE, home, ["-p", "say hello"]);
    check(!claudeLater.includes(CLAUDE_RULE) && !claudeLater.includes(SKILL_TEXT), "Claude Code no longer gets the prompt or the skill");
    const codexLater = await sent(CODEX, home, ["exec", "--skip-git-repo-check", "say hello"]);
    check(!codexLater.includes(CODEX_RULE) && codexLater.includes("回答前先检查测试。"), "Codex reads its own AGENTS.md again");
    checkLibraryRoad(server, from);
    return "resource library with the real clients: an MCP server, a prompt and a skill reach Codex CLI and Claude Code, and leave their files byte for byte";
  },
);
