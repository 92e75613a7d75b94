// A deployment without key options, in Debian's Chromium at the window's
// minimum size (768x600), through the loopback host over the real back end,
// against the standalone fake platform answering the options as such a
// deployment does (404): the key editor takes the groups of the model catalog
// and offers them as one choice. A new key starts on the automatic group,
// must keep one, and is created with the one chosen; an edit keeps what it
// cannot offer (several groups, a group the catalog does not list, no group,
// a value it cannot read) unless another is chosen, and keeps the key's
// cross-group retry when its groups stay.
// KAVEX_SCREENSHOT_FALLBACK=<file> saves pictures ("-new", "-several").
// Usage: node e2e/key_groups_fallback.e2e.mjs <e2e server executable> <fake_platform executable>
import { check, checkAtMinimumSize, platformApi, runPageTest, startFake } from "./server.mjs";

const [serverPath, fakePath] = process.argv.slice(2);
if (!serverPath || !fakePath) {
  console.error("usage: key_groups_fallback.e2e.mjs <server> <fake_platform>");
  process.exit(2);
}

const TOKEN = "e2e-access-token-0d5c37";
const { info } = await startFake(fakePath, ["--token", TOKEN, "--seed-keys", "--no-key-options"]);
const shot = (suffix) => process.env.KAVEX_SCREENSHOT_FALLBACK?.replace(/(\.png)?$/, `${suffix}.png`);

const platform = platformApi(info.platform, TOKEN);
const keyNamed = async (name) => (await platform("GET", "/api/app-account/keys?p=1&page_size=100")).items.find((k) => k.name === name);

await runPageTest(
  {
    script: "key_groups_fallback.e2e.mjs",
    env: { KAVEX_E2E_PLATFORM: info.platform, KAVEX_E2E_TOKEN: TOKEN },
    browserOptions: { viewport: { width: 768, height: 600 } },
  },
  async ({ page, server }) => {
    // Keys whose groups the catalog cannot offer, set on the platform first.
    const seeded = {
      "测试机": { group: "" },
      "临时演示": { group: "vip" },
      "已停用的旧密钥": { group: '["a","a"]' },
      "工作用 Codex": { cross_group_retry: true },
    };
    for (const [name, change] of Object.entries(seeded)) {
      const { key: _masked, ...k } = await keyNamed(name);
      await platform("PUT", "/api/app-account/keys", { ...k, ...change });
    }
    check((await keyNamed("工作用 Codex")).cross_group_retry === true, "the platform keeps the retry");

    await page.goto(server.entryUrl.replace(/#.*$/, "") + "#/keys/legacy");
    await page.getByRole("heading", { name: "平台密钥" }).waitFor();
    const rowOf = (name) => page.getByRole("row").filter({ has: page.getByRole("button", { name, exact: true }) });
    await rowOf("工作用 Codex").waitFor();

    // A new key: the catalog's groups, the automatic one first and chosen.
    await page.getByRole("button", { name: "新建密钥" }).click();
    const created = page.getByRole("dialog", { name: "新建密钥" });
    const choice = created.getByLabel("选择分组");
    await created.getByText("已加载平台分组，创建时由平台校验可用权限。").waitFor();
    check((await choice.inputValue()) === "auto", `a new key starts on the automatic group: ${await choice.inputValue()}`);
    check(
      JSON.stringify(await choice.locator("option").allInnerTexts()) ===
        JSON.stringify(["请选择分组…", "auto", "default"]),
      `the catalog's groups: ${await choice.locator("option").allInnerTexts()}`,
    );
    await created.getByLabel("密钥名称").fill("目录分组密钥");
    await choice.selectOption({ label: "请选择分组…" });
    await created.getByText("请选择至少一个平台提供的分组。").waitFor();
    check(await created.getByRole("button", { name: "创建密钥" }).isDisabled(), "a key without a group cannot be created");
    await checkAtMinimumSize(page, "fallback-new");
    if (shot("-new")) await page.screenshot({ path: shot("-new") });
    await choice.selectOption("default");
    await created.getByRole("button", { name: "创建密钥" }).click();
    await page.getByText("密钥已保存；工具配置仍需单独确认并应用。").waitFor();
    check((await keyNamed("目录分组密钥"))?.group === "default", "the key is created with the chosen group");

    // Edits: what cannot be offered is kept and named.
    const cases = [
      ["工作用 Codex", "保留当前多分组：default → auto", "当前使用多个分组。选择下方任一分组将替换为单分组，并关闭跨分组重试；不选择则保留原策略。"],
      ["临时演示", "vip · 当前分组（目录未列出）", null],
      ["测试机", "保留当前平台默认分组", null],
      ["已停用的旧密钥", "保留现有分组策略", "现有分组策略无法解析，未作修改。选择平台分组会替换整套旧策略。"],
    ];
    for (const [name, first, note] of cases) {
      await rowOf(name).getByRole("button", { name: "编辑" }).click();
      const editor = page.getByRole("dialog", { name: "编辑密钥" });
      const select = editor.getByLabel("选择分组");
      await editor.getByText("已加载平台分组，保存时由平台校验可用权限。", { exact: false }).waitFor();
      const options = await select.locator("option").allInnerTexts();
      check(options[0] === first && (await select.inputValue()) === "", `${name} keeps its groups: ${options}`);
      if (note) await editor.getByText(note).waitFor();
      if (name === "工作用 Codex") {
        await editor.getByText("当前跨分组重试已保留；切换分组后会关闭。", { exact: false }).waitFor();
        await checkAtMinimumSize(page, "fallback-several");
        if (shot("-several")) await page.screenshot({ path: shot("-several") });
        // Saved with another name only: the groups and the retry stay as they were.
        await editor.getByLabel("密钥名称").fill("工作用 Codex 二号");
        await editor.getByRole("button", { name: "保存更改" }).click();
        await page.getByRole("dialog", { name: "确认修改共享密钥策略" }).getByRole("button", { name: "确认并保存" }).click();
        await editor.waitFor({ state: "detached", timeout: 30_000 });
        const kept = await keyNamed("工作用 Codex 二号");
        check(kept.group === '["default","auto"]' && kept.cross_group_retry === true, `the groups and retry stay: ${JSON.stringify(kept)}`);
        continue;
      }
      await editor.getByRole("button", { name: "取消" }).click();
      await editor.waitFor({ state: "detached" });
    }

    // Choosing one of the catalog's groups replaces the kept value.
    await rowOf("临时演示").getByRole("button", { name: "编辑" }).click();
    const edit = page.getByRole("dialog", { name: "编辑密钥" });
    await edit.getByLabel("选择分组").selectOption("default");
    await edit.getByRole("button", { name: "保存更改" }).click();
    await page.getByRole("dialog", { name: "确认修改共享密钥策略" }).getByRole("button", { name: "确认并保存" }).click();
    await edit.waitFor({ state: "detached", timeout: 30_000 });
    check((await keyNamed("临时演示")).group === "default", "the chosen group replaced the unlisted one");
    check((await server.waitForLine("CALL fetch_models")).length > 0, "the editor read the model catalog");
    return "key groups without key options: the catalog's groups offered, a new key's group required, kept values named, the retry kept";
  },
);
