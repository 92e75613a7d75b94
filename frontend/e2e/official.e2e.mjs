// The settings view's official accounts panel in Debian's Chromium, at the
// window's minimum size (768x600), through the loopback host over the real
// back end and the standalone fake official sign-in services: a ChatGPT
// account signed in by device code (the code shown, the official page
// opened, the poll that saves it), its model saved, the Codex CLI login
// imported, a GitHub Copilot flow cancelled, an account removed; no token
// ever reaches the page.
// KAVEX_SCREENSHOT_OFFICIAL_FLOW=<file> and KAVEX_SCREENSHOT_OFFICIAL=<file> save pictures.
// Usage: node e2e/official.e2e.mjs <e2e server executable> <fake official auth executable>
import { check, checkAtMinimumSize, runPageTest, startFake } from "./server.mjs";

const [serverPath, fakePath] = process.argv.slice(2);
if (!serverPath || !fakePath) {
  console.error("usage: official.e2e.mjs <server> <fake official auth>");
  process.exit(2);
}

// Every device flow is confirmed by its user at its first poll.
process.env.FAKE_DEVICE_APPROVE_AFTER = "0";
const { info: fake } = await startFake(fakePath);

await runPageTest(
  {
    script: "official.e2e.mjs",
    env: { KAVEX_E2E_OFFICIAL: fake.origin },
    browserOptions: { viewport: { width: 768, height: 600 } },
  },
  async ({ page, server }) => {
    const { lines, waitForLine } = server;
    await page.goto(server.entryUrl);
    await page.getByRole("navigation", { name: "主导航" }).waitFor();
    await page.getByRole("button", { name: "设置", exact: true }).click();
    await page.getByRole("heading", { name: "官方订阅账户" }).waitFor();
    await page.getByRole("button", { name: "管理官方账户" }).click();

    const dialog = page.getByRole("dialog", { name: "官方订阅账户" });
    await dialog.getByText("尚未保存官方账户。").waitFor();
    await waitForLine("CALL list_official_accounts");

    // Device sign-in: the code and the page, then the poll saves the account.
    await dialog.getByRole("button", { name: "添加 ChatGPT 账户" }).click();
    const flow = dialog.getByRole("region", { name: "在官方页面输入设备码" });
    await flow.getByText("CODX-0001").waitFor();
    await flow.getByText(`${fake.origin}/codex/device`).waitFor();
    check(await dialog.getByRole("button", { name: "导入当前 Codex 登录" }).isDisabled(), "no import while a flow is shown");
    await flow.getByRole("button", { name: "打开官方授权页面" }).click();
    await waitForLine(`BROWSER ${fake.origin}/codex/device`);
    await checkAtMinimumSize(page, "official device flow");
    if (process.env.KAVEX_SCREENSHOT_OFFICIAL_FLOW) await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_OFFICIAL_FLOW });
    // The first poll comes after the flow's interval (5 s).
    await dialog.getByText("官方账户已保存，请填写可用模型，再到本地代理中选择路由。").waitFor({ timeout: 20_000 });
    await waitForLine('CALL poll_official_auth {"handle":"');
    check(!(await flow.isVisible()), "the flow ended");
    const signedIn = dialog.getByRole("listitem").filter({ hasText: "ChatGPT · fake@example.com" });
    await signedIn.getByText("独立设备授权").waitFor();
    await signedIn.getByText("工作区：ws-fake").waitFor();

    // A model typed with blanks is saved without them; the same model cannot be saved again.
    const save = signedIn.getByRole("button", { name: "保存模型" });
    check(await save.isDisabled(), "no model to save yet");
    await signedIn.getByRole("textbox", { name: "上游模型 ID" }).fill("  gpt-5.1 ");
    await save.click();
    await dialog.getByText("模型已保存。请到本地代理中添加账户路由。").waitFor();
    check(lines.some((l) => /^CALL set_official_account_model \{"id":"official-codex-[0-9a-f]{64}","model":"gpt-5\.1"\}$/.test(l)),
      "model saved trimmed");
    await save.and(page.locator(":disabled")).waitFor();

    // The Codex CLI's login, imported after the confirmation.
    await dialog.getByRole("button", { name: "导入当前 Codex 登录" }).click();
    const confirmImport = page.getByRole("dialog", { name: "导入当前 Codex 登录？" });
    await confirmImport.getByText("Kavex 不修改该文件").waitFor();
    await confirmImport.getByRole("button", { name: "导入" }).click();
    await dialog.getByText("已导入当前 Codex 账户，请设置可用模型。").waitFor();
    const imported = dialog.getByRole("listitem").filter({ hasText: "ChatGPT · cli@example.com" });
    await imported.getByText("跟随 CLI 登录").waitFor();
    await imported.getByText("此记录只跟随当前 Codex CLI 凭据").waitFor();
    await checkAtMinimumSize(page, "official accounts");
    if (process.env.KAVEX_SCREENSHOT_OFFICIAL) await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_OFFICIAL });

    // A GitHub Copilot flow, cancelled before its first poll.
    await dialog.getByRole("button", { name: "添加 GitHub Copilot" }).click();
    await flow.getByText(/^GHUB-/).waitFor();
    await flow.getByRole("button", { name: "取消本次授权" }).click();
    await waitForLine('CALL cancel_official_auth {"handle":"');
    await dialog.getByRole("button", { name: "添加 GitHub Copilot" }).and(page.locator(":enabled")).waitFor();
    check(!(await flow.isVisible()), "the cancelled flow is gone");

    // Removing the imported account.
    await imported.getByRole("button", { name: "移除账户" }).click();
    const confirmRemove = page.getByRole("dialog", { name: "移除官方账户？" });
    await confirmRemove.getByRole("button", { name: "移除账户" }).click();
    await dialog.getByText("已移除本机账户记录。").waitFor();
    check((await dialog.getByRole("listitem").count()) === 1, "one account left");

    // No token in anything the page got or showed (the fake's tokens are JWT-shaped).
    const shown = await page.content();
    check(!shown.includes("eyJ"), "no token on the page");
    check(!lines.some((l) => l.includes("eyJ") || l.includes("rt_cli")), "no token in a call");

    await dialog.getByRole("button", { name: "关闭账户管理" }).click();
    await dialog.waitFor({ state: "detached" });
    return "official accounts panel: device sign-in, model, import, cancel and removal";
  },
);
