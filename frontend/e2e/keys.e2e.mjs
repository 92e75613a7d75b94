// The platform key page in Debian's Chromium, through the loopback host over
// the real back end, against the standalone fake platform (a stored session
// in the test's vault, the fake's access token): list, create, edit over a
// version changed elsewhere, copy, delete; an application key minted, listed
// and revoked. No full key may reach the page.
// KAVEX_SCREENSHOT=<file> also saves a picture of the page,
// KAVEX_SCREENSHOT_APP_KEYS=<file> one of the application keys; KAVEX_HEADED=1
// runs the browser with a window (under Xvfb, for those pictures).
// Usage: node e2e/keys.e2e.mjs <e2e server executable> <fake_platform executable>
import { check, checkAtMinimumSize, platformApi, runPageTest, startFake } from "./server.mjs";

const [serverPath, fakePath] = process.argv.slice(2);
if (!serverPath || !fakePath) {
  console.error("usage: keys.e2e.mjs <server> <fake_platform>");
  process.exit(2);
}

const TOKEN = "e2e-access-token-4f1c9a";
const headed = process.env.KAVEX_HEADED === "1" && !!process.env.DISPLAY;
const { info: fakeInfo } = await startFake(fakePath, ["--token", TOKEN, "--seed-keys"]);

const platform = platformApi(fakeInfo.platform, TOKEN);

await runPageTest(
  {
    script: "keys.e2e.mjs",
    env: { KAVEX_E2E_PLATFORM: fakeInfo.platform, KAVEX_E2E_TOKEN: TOKEN },
    browserOptions: {
      viewport: { width: 1280, height: 820 },
      ...(headed ? { headless: false, ignoreDefaultArgs: ["--headless"] } : {}),
    },
  },
  async ({ page, server }) => {
    const { lines, waitForLine } = server;
    const rowOf = (name) => page.getByRole("row").filter({ has: page.getByRole("button", { name, exact: true }) });

    await page.goto(server.entryUrl.replace(/#.*$/, "") + "#/keys/legacy");
    await page.getByRole("heading", { name: "平台密钥" }).waitFor();
    await rowOf("Kavex desktop").waitFor();
    await rowOf("已停用的旧密钥").getByText("已停用", { exact: true }).waitFor();
    check((await waitForLine("CALL list_user_keys")).includes('"pageSize":20'), "the page asks 20 keys");
    if (process.env.KAVEX_SCREENSHOT) await page.screenshot({ path: process.env.KAVEX_SCREENSHOT, fullPage: true });
    await checkAtMinimumSize(page, "keys");
    // At the window's minimum the table fits: it neither stacks names, masks,
    // states and dates one character per line, nor scrolls sideways and cuts
    // its buttons (the used quota and the last use are left to the details).
    await page.setViewportSize({ width: 768, height: 600 });
    const fit = await page.evaluate(() => {
      const wrap = document.querySelector(".key-table-wrap");
      const right = wrap.getBoundingClientRect().right;
      const cut = [...wrap.querySelectorAll(".row-actions button")].filter((b) => b.getBoundingClientRect().right > right + 0.5);
      return { overflow: wrap.scrollWidth - wrap.clientWidth, cut: cut.map((b) => b.textContent) };
    });
    check(fit.overflow <= 0 && fit.cut.length === 0, `the key table does not fit at 768 px: ${JSON.stringify(fit)}`);
    const stacked = await page.evaluate(() =>
      [...document.querySelectorAll(".key-table tbody td")].flatMap((td) => {
        const text = td.querySelector("button.link, .pill") ?? (td.children.length === 0 ? td : null);
        if (!text) return [];
        // The lines the text takes: the distinct tops of its pieces.
        const range = document.createRange();
        range.selectNodeContents(text);
        const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
        const words = text.textContent.trim().split(/\s+/).length;
        return lines > words ? [`${text.textContent.trim()} (${lines} lines)`] : [];
      }),
    );
    check(stacked.length === 0, `key cells wrap at 768 px: ${stacked.join(", ")}`);
    await page.setViewportSize({ width: 1280, height: 820 });

    // Create.
    await page.getByRole("button", { name: "新建密钥" }).click();
    const editor = page.getByRole("dialog", { name: "新建密钥" });
    await editor.getByLabel("密钥名称").fill("e2e 新密钥");
    // The platform's policy wants a group: none, none created.
    await editor.getByText("请选择至少一个平台提供的分组。").waitFor();
    check(await editor.getByRole("button", { name: "创建密钥" }).isDisabled(), "a key without a group cannot be created");
    await editor.getByRole("combobox", { name: "添加分组" }).selectOption("default");
    await editor.getByRole("button", { name: "创建密钥" }).click();
    await page.getByText("密钥已保存；工具配置仍需单独确认并应用。").waitFor();
    await rowOf("e2e 新密钥").waitFor();
    const created = (await platform("GET", "/api/app-account/keys?p=1&page_size=100")).items.find((k) => k.name === "e2e 新密钥");
    check(created, "the platform holds the new key");

    // Edit while another client changes the same key: nothing is overwritten.
    await rowOf("e2e 新密钥").getByRole("button", { name: "编辑" }).click();
    const edit = page.getByRole("dialog", { name: "编辑密钥" });
    await edit.getByLabel("密钥名称").fill("e2e 本机改名");
    const { key: _masked, ...elsewhere } = created;
    await platform("PUT", "/api/app-account/keys", { ...elsewhere, name: "他处改名" });
    await edit.getByRole("button", { name: "保存更改" }).click();
    await page.getByRole("dialog", { name: "确认修改共享密钥策略" }).getByRole("button", { name: "确认并保存" }).click();
    await edit.getByText("密钥已被其他客户端修改，尚未覆盖服务端设置。").waitFor();
    check(
      (await platform("GET", `/api/app-account/keys/${created.id}`)).name === "他处改名",
      "the change made elsewhere stands",
    );
    await edit.getByRole("button", { name: "载入最新设置并重新编辑" }).click();
    check((await edit.getByLabel("密钥名称").inputValue()) === "他处改名", "the fresh version is loaded");
    await edit.getByLabel("密钥名称").fill("e2e 改名");
    await edit.getByRole("button", { name: "保存更改" }).click();
    await page.getByRole("dialog", { name: "确认修改共享密钥策略" }).getByRole("button", { name: "确认并保存" }).click();
    await page.getByText("密钥已保存；工具配置仍需单独确认并应用。").waitFor();
    await rowOf("e2e 改名").waitFor();
    // The conflict stopped before any update, so the first update is this
    // save; its line may be read after the page shows the row.
    const update = await waitForLine("CALL update_user_key");
    check(/"expected_fingerprint":"[0-9a-f]{64}"/.test(update), `the edit names its version: ${update}`);

    // The group priority is dragged into place; the buttons stay for the keyboard.
    await rowOf("工作用 Codex").getByRole("button", { name: "编辑" }).click();
    const groupsEdit = page.getByRole("dialog", { name: "编辑密钥" });
    const priority = groupsEdit.getByRole("list", { name: "分组优先级" });
    const order = async () => JSON.stringify(await priority.locator(".group-id").allInnerTexts());
    const item = (id) => priority.locator(".group-item").filter({ has: page.locator(".group-id", { hasText: id }) });
    // The editor loads the key and the platform's groups before the list can
    // be reordered; its move buttons show when it can.
    await groupsEdit.getByRole("button", { name: "上移 auto" }).waitFor();
    check((await order()) === '["default","auto"]', `the seeded order: ${await order()}`);
    await item("auto").dragTo(item("default"));
    check((await order()) === '["auto","default"]', `dragged up: ${await order()}`);
    await groupsEdit.getByText("auto 已移动到优先级 1").waitFor({ state: "attached" });
    await item("auto").dragTo(item("default"));
    check((await order()) === '["default","auto"]', `dragged down: ${await order()}`);
    await groupsEdit.getByRole("button", { name: "上移 auto" }).click();
    check((await order()) === '["auto","default"]', `moved up by its button: ${await order()}`);
    await checkAtMinimumSize(page, "key-groups");
    await groupsEdit.getByRole("button", { name: "保存更改" }).click();
    // The saved-key notice of the first edit is still shown, so the answer to
    // this save is what says it reached the platform.
    const saved = page.waitForResponse((r) => r.url().endsWith("/ipc/update_user_key"));
    await page.getByRole("dialog", { name: "确认修改共享密钥策略" }).getByRole("button", { name: "确认并保存" }).click();
    check((await saved).ok(), "the reordered key was saved");
    await page.getByText("密钥已保存；工具配置仍需单独确认并应用。").waitFor();
    const reordered = (await platform("GET", "/api/app-account/keys?p=1&page_size=100")).items.find((k) => k.name === "工作用 Codex");
    check(reordered.group === '["auto","default"]', `the platform holds the new order: ${reordered.group}`);

    // Copy: the key goes to the clipboard, never to the page.
    await rowOf("Kavex desktop").getByRole("button", { name: "Kavex desktop" }).click();
    const details = page.getByRole("dialog", { name: "密钥详情" });
    await details.getByRole("button", { name: "复制密钥" }).click();
    await details.getByText("密钥已复制到系统剪贴板，请仅粘贴到可信应用。原文未返回界面。").waitFor();
    const copied = (await waitForLine("CLIPBOARD ")).slice("CLIPBOARD ".length);
    check(/^sk-[A-Za-z0-9]{48}$/.test(copied), `a full key was copied: ${copied.length} characters`);
    check(!(await page.content()).includes(copied), "the copied key is not in the page");
    check(!lines.some((l) => l.startsWith("CALL") && l.includes(copied)), "no call carried the key");
    await details.getByRole("button", { name: "关闭" }).click();

    // Delete, with the affected bindings read first.
    await rowOf("e2e 改名").getByRole("button", { name: "e2e 改名" }).click();
    await page.getByRole("dialog", { name: "密钥详情" }).getByRole("button", { name: "删除" }).click();
    const confirm = page.getByRole("dialog", { name: "确认删除密钥" });
    await confirm.getByText(/已确认的本机绑定：/).waitFor();
    await confirm.getByRole("button", { name: "确认操作" }).click();
    await rowOf("Kavex desktop").waitFor();
    await page.waitForFunction(() => !document.body.innerText.includes("e2e 改名"));
    check(
      !(await platform("GET", "/api/app-account/keys?p=1&page_size=100")).items.some((k) => k.id === created.id),
      "the key is gone from the platform",
    );
    check((await waitForLine("CALL delete_user_key")).includes(`"keyId":${created.id}`), "delete names the key");

    // The import tab renders.
    await page.getByRole("tab", { name: "手动导入" }).click();
    await page.getByText("还没有导入的密钥").waitFor();

    // An application key minted here is listed masked and becomes the default; revoking names it by its number.
    await page.getByRole("tab", { name: "应用专用" }).click();
    await page.getByText("暂无应用专用密钥").waitFor();
    await page.getByRole("button", { name: "创建应用专用密钥" }).click();
    await page.getByRole("dialog", { name: "创建应用专用密钥" }).getByRole("button", { name: "确认操作" }).click();
    await page.getByText("应用专用密钥已创建并设为本机默认。请通过工具配置工作流应用。").waitFor();
    const [minted] = (await platform("GET", "/api/app-account/cli-keys")).keys;
    check(minted, "the platform holds the minted key");
    const appRow = page.getByRole("row").filter({ hasText: minted.name });
    await appRow.getByText("下次配置默认").waitFor();
    check(!/sk-[A-Za-z0-9]{48}/.test(await page.content()), "no full key is in the page");
    if (process.env.KAVEX_SCREENSHOT_APP_KEYS)
      await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_APP_KEYS, fullPage: true });
    await appRow.getByRole("button", { name: "撤销" }).click();
    await page.getByRole("dialog", { name: "确认撤销应用专用密钥" }).getByRole("button", { name: "确认操作" }).click();
    await page.getByText("暂无应用专用密钥").waitFor();
    check((await waitForLine("CALL revoke_key")).includes(`{"keyId":${minted.key_id}}`), "revoke names the key's number");
    check((await platform("GET", "/api/app-account/cli-keys")).keys.length === 0, "the key is gone from the platform");
    return "keys page: ok";
  },
);
