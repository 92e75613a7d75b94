// A dialog driven by the keyboard alone, in Debian's Chromium at the window's
// minimum size (768x600), through the loopback host over the real back end,
// against a private apache2 WebDAV share: the cloud backup dialog opens with
// Enter, Tab and Shift+Tab go round its own controls and never reach the page
// behind (which is inert while it is open), Enter in a field runs the
// dialog's main action, a step that replaces the button pressed puts the
// focus on its first field, Escape closes it and the focus goes back to its
// opener. On the way, the failures say what happened: the share refusing the
// password (HTTP 401) and a wrong passphrase on download.
// KAVEX_SCREENSHOT_KEYBOARD=<file> saves a picture of the dialog with the refusal
// ("-step" of the upload's step, its field focused).
// Usage: node e2e/keyboard.e2e.mjs <e2e server executable> <real_webdav executable>
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { check, checkAtMinimumSize, runPageTest, startFake } from "./server.mjs";

const [serverPath, webdavPath] = process.argv.slice(2);
if (!serverPath || !webdavPath) {
  console.error("usage: keyboard.e2e.mjs <server> <real_webdav>");
  process.exit(2);
}
const USER = "nas-user";
const PASSWORD = "nas 密码";
const PASSPHRASE = "键盘口令 correct horse";
const { info: dav } = await startFake(webdavPath, ["--user", USER, "--password", PASSWORD]);
if (dav.missing) {
  console.log(`skipped: ${dav.missing}`);
  process.exit(77);
}

await runPageTest(
  {
    script: "keyboard.e2e.mjs",
    // Providers saved on this machine: a backup of nothing is refused.
    env: { KAVEX_E2E_MODE_PROVIDER: "https://provider.e2e.test" },
    browserOptions: { viewport: { width: 768, height: 600 } },
  },
  async ({ page, server }) => {
    const dialog = page.getByRole("dialog", { name: "WebDAV / S3 加密备份" });
    // What has the focus: its accessible name or text, and whether it is inside the dialog.
    const focused = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        const open = document.querySelector("[role=dialog]");
        const label = el?.closest("label")?.querySelector(".form-label")?.textContent;
        return {
          name: (el?.getAttribute("aria-label") ?? label ?? el?.textContent ?? "").trim(),
          tag: el?.tagName ?? "",
          inside: !!open && open.contains(el),
        };
      });
    // Presses Tab (or Shift+Tab) until the focus is on `name`, at most `limit` times.
    const tabTo = async (name, { back = false, limit = 40 } = {}) => {
      const seen = [];
      for (let i = 0; i < limit; i++) {
        await page.keyboard.press(back ? "Shift+Tab" : "Tab");
        const f = await focused();
        seen.push(f.name);
        if (f.name === name) return;
      }
      throw new Error(`Tab never reached ${name}: ${seen.join(" | ")}`);
    };
    const behindIsInert = () =>
      page.evaluate(() => {
        const nav = document.querySelector("nav");
        const opener = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "连接云端备份");
        return !!nav?.closest("[inert]") && !!opener?.closest("[inert]");
      });

    await page.goto(server.entryUrl);
    await page.getByRole("navigation", { name: "主导航" }).waitFor();
    await page.getByRole("button", { name: "设置", exact: true }).click();
    await page.getByRole("heading", { name: "云端备份" }).waitFor();

    // The opener, reached and pressed from the keyboard.
    await tabTo("连接云端备份", { limit: 200 });
    await page.keyboard.press("Enter");
    await dialog.getByText("本次凭据只保留在内存，关闭窗口后清空。").waitFor();
    check((await focused()).inside, "the open dialog has the focus");
    check(await behindIsInert(), "the page behind the dialog is inert");

    // Round and round: neither direction ever leaves the dialog.
    const round = async (key) => {
      const names = [];
      for (let i = 0; i < 24; i++) {
        await page.keyboard.press(key);
        const f = await focused();
        check(f.inside, `${key} press ${i + 1} left the dialog for ${f.tag} ${f.name}`);
        names.push(f.name);
      }
      return names;
    };
    const forward = await round("Tab");
    check(forward.filter((n) => n === "WebDAV 根地址").length >= 2, `Tab goes round: ${forward.join(" | ")}`);
    const backward = await round("Shift+Tab");
    check(backward.filter((n) => n === "检查远端版本").length >= 2, `Shift+Tab goes round: ${backward.join(" | ")}`);

    // The fields from the keyboard, and Enter for the main action: the share
    // refuses the password, and the window says so.
    const fill = async (name, text) => {
      await tabTo(name);
      await page.keyboard.press("Control+A");
      await page.keyboard.type(text);
    };
    await fill("WebDAV 根地址", dav.origin + "/");
    await fill("用户名", USER);
    await fill("存储密码", "wrong password");
    await page.keyboard.press("Enter");
    const refused = dialog.getByRole("alert");
    await refused.getByText("远端存储拒绝了访问（HTTP 401）。请核对用户名与存储密码（S3 为访问密钥）及其权限，再重新检查远端版本。").waitFor();
    check(!(await refused.innerText()).includes("配置文件无法安全解析"), "the refusal is not called an unreadable file");
    await refused.getByText("读取远端备份失败（HTTP 401）。", { exact: true }).waitFor();
    // The details name the refusal by what it is, not by the code of an unreadable file.
    await refused.locator("details code").getByText("REMOTE_AUTH_REFUSED", { exact: true }).waitFor({ state: "attached" });
    await checkAtMinimumSize(page, "keyboard cloud refused");
    if (process.env.KAVEX_SCREENSHOT_KEYBOARD) await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_KEYBOARD });
    check((await focused()).name === "存储密码", "Enter leaves the focus in its field");

    await page.keyboard.press("Control+A");
    await page.keyboard.type(PASSWORD);
    await page.keyboard.press("Enter");
    await dialog.getByText("该路径没有备份，可上传本机资源。").waitFor();
    await tabTo("准备上传本机备份");
    await page.keyboard.press("Enter");
    // The button is gone with its step: the focus goes on to the step's field.
    await dialog.getByLabel("本次备份口令").waitFor();
    check((await focused()).name === "本次备份口令", `Enter on 准备上传本机备份 leaves the focus on ${(await focused()).name}`);
    if (process.env.KAVEX_SCREENSHOT_KEYBOARD)
      await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_KEYBOARD.replace(/(\.png)?$/, "-step.png") });
    await page.keyboard.type(PASSPHRASE);
    await page.keyboard.press("Enter");
    await page.getByText(/^已上传，远端内容已核对（读回整份核对哈希，或抽查多段与本机备份比对）。\d+ 字节 · SHA-256：[0-9a-f]{64}$/).waitFor();
    check(!(await dialog.isVisible()), "the upload closed the dialog");
    check((await focused()).name === "连接云端备份", "the focus is back on the opener");
    check(!(await behindIsInert()), "the page is no longer inert");

    // Again from the opener, down to a download with a wrong passphrase.
    await page.keyboard.press("Enter");
    await dialog.getByText("本次凭据只保留在内存，关闭窗口后清空。").waitFor();
    await fill("WebDAV 根地址", dav.origin + "/");
    await fill("用户名", USER);
    await fill("存储密码", PASSWORD);
    await page.keyboard.press("Enter");
    await dialog.getByText("远端已有备份。上传将以本机当前资源库替换这个备份文件；本机资源不会被远端自动覆盖。").waitFor();
    await tabTo("准备下载远端备份");
    await page.keyboard.press("Enter");
    await dialog.getByLabel("远端备份口令").waitFor();
    check((await focused()).name === "远端备份口令", `Enter on 准备下载远端备份 leaves the focus on ${(await focused()).name}`);
    await page.keyboard.type("not the passphrase");
    await page.keyboard.press("Enter");
    await server.waitForLine("SAVE_DIALOG 保存加密资源备份 ");
    await dialog
      .getByRole("alert")
      .getByText("备份口令不正确，或备份文件已损坏。请核对口令后重试；口令无误时请换一份备份文件。")
      .waitFor();
    const stored = readFileSync(join(dav.documents, "Kavex", "resources.kavex-backup"));
    check(stored.length > 0, "the share still holds the backup");

    // Escape closes it; the opener has the focus again.
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    check((await focused()).name === "连接云端备份", "Escape gives the focus back to the opener");
    return "keyboard: the cloud dialog opened, walked round both ways, filled and confirmed with Enter, closed with Escape; the 401 and the wrong passphrase named as such";
  },
);
