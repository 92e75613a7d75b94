// The settings view's cloud backup card in Debian's Chromium, at the window's
// minimum size (768x600), through the loopback host over the real back end,
// against a private apache2 WebDAV share: this machine's backup uploaded to a
// new object, inspected again (its SHA-256 shown), an upload refused after the
// object changed behind the inspection, a download with a wrong passphrase
// refused without losing the inspection, the backup downloaded to the path
// the save dialog proposes, byte for byte what the share holds, and an upload
// below a folder that is a file on the share refused with that file named;
// an empty object said to be no backup, with no download offered, and
// replaced by an upload. Then an upload up a slow link (a relay passing 256
// bytes a second to apache2), its dialog closed with × once the upload holds
// its lock: the card says it stopped, the share keeps nothing of it and its
// lock is gone (a client of the share's own locks the object at once); and
// Escape closes the dialog while an inspection crawls, in a window of the
// least size, which stops quietly.
// Then an S3 remote on the fake S3 (which checks signatures as AWS does): a
// mistyped secret and a bucket that does not exist each named as such, and
// the upload once both are right. Last, rclone's WebDAV server behind a relay
// that cuts the first upload off halfway: rclone keeps what came of it, the
// window says the upload did not complete and what stands there is not this
// backup (no concurrent change claimed), and once inspected again the upload
// replaces it.
// KAVEX_SCREENSHOT_CLOUD=<file> saves a picture of the inspected dialog.
// Usage: node e2e/cloud_backup.e2e.mjs <e2e server executable> <real_webdav executable> <fake_s3 executable>
import { createHash } from "node:crypto";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { MINIMUM_VIEWPORT, check, checkAtMinimumSize, runPageTest, startFake } from "./server.mjs";

const [serverPath, webdavPath, s3Path] = process.argv.slice(2);
if (!serverPath || !webdavPath || !s3Path) {
  console.error("usage: cloud_backup.e2e.mjs <server> <real_webdav> <fake_s3>");
  process.exit(2);
}
const USER = "nas-user";
const PASSWORD = "nas 密码";
const PASSPHRASE = "云端口令 correct horse";
const { info: dav } = await startFake(webdavPath, ["--user", USER, "--password", PASSWORD]);
if (dav.missing) {
  console.log(`skipped: ${dav.missing}`);
  process.exit(77);
}
const { info: s3 } = await startFake(s3Path, ["--bucket", "kavex-backups"]);
const CUT_AT = 406;
const { info: cutDav } = await startFake(webdavPath, [
  "--server", "rclone", "--cut-first-put", String(CUT_AT), "--user", USER, "--password", PASSWORD,
]);
const { info: slowDav } = await startFake(webdavPath, ["--throttle", "256", "--user", USER, "--password", PASSWORD]);
const stored = join(dav.documents, "Kavex", "resources.kavex-backup");
// A request of the share's own client, straight to the server.
const davRequest = (origin, method, path, headers = {}, body = undefined) =>
  fetch(origin + path, {
    method,
    headers: { Authorization: "Basic " + Buffer.from(`${USER}:${PASSWORD}`).toString("base64"), ...headers },
    body,
  });
const LOCK_INFO =
  '<?xml version="1.0" encoding="utf-8"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>' +
  "<D:locktype><D:write/></D:locktype><D:owner>share</D:owner></D:lockinfo>";
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

await runPageTest(
  {
    script: "cloud_backup.e2e.mjs",
    // Providers saved on this machine: a backup of nothing is refused.
    env: { KAVEX_E2E_MODE_PROVIDER: "https://provider.e2e.test" },
    browserOptions: { viewport: { width: 768, height: 600 } },
  },
  async ({ page, server }) => {
    const { waitForLine } = server;
    await page.goto(server.entryUrl);
    await page.getByRole("navigation", { name: "主导航" }).waitFor();
    await page.getByRole("button", { name: "设置", exact: true }).click();
    await page.getByRole("heading", { name: "云端备份" }).waitFor();

    const open = async (origin = dav.origin) => {
      await page.getByRole("button", { name: "连接云端备份" }).click();
      const dialog = page.getByRole("dialog", { name: "WebDAV / S3 加密备份" });
      await dialog.getByText("本次凭据只保留在内存，关闭窗口后清空。").waitFor();
      check((await dialog.getByLabel("远端对象路径").inputValue()) === "Kavex/resources.kavex-backup", "default object path");
      await dialog.getByLabel("WebDAV 根地址").fill(origin + "/");
      await dialog.getByLabel("用户名").fill(USER);
      await dialog.getByLabel("存储密码").fill(PASSWORD);
      check((await dialog.getByLabel("存储密码").getAttribute("type")) === "password", "the password is masked");
      return dialog;
    };

    // A new object: upload this machine's backup.
    let dialog = await open();
    await dialog.getByRole("button", { name: "检查远端版本" }).click();
    await dialog.getByText("该路径没有备份，可上传本机资源。").waitFor();
    check((await dialog.getByRole("button", { name: "准备下载远端备份" }).count()) === 0, "nothing to download");
    await dialog.getByRole("button", { name: "准备上传本机备份" }).click();
    check(await dialog.getByLabel("WebDAV 根地址").isDisabled(), "the remote is locked with an action chosen");
    const upload = dialog.getByRole("button", { name: "确认加密并上传" });
    await dialog.getByLabel("本次备份口令").fill("短口令");
    check(await upload.isDisabled(), "a short passphrase cannot upload");
    await dialog.getByLabel("本次备份口令").fill(PASSPHRASE);
    await upload.click();
    const uploaded = page.getByText(/^已上传，远端内容已核对（读回整份核对哈希，或抽查多段与本机备份比对）。\d+ 字节 · SHA-256：[0-9a-f]{64}$/);
    await uploaded.waitFor();
    const shown = (await uploaded.innerText()).match(/[0-9a-f]{64}$/)[0];
    check(sha256(readFileSync(stored)) === shown, "the share holds what was uploaded");
    check(!(await dialog.isVisible()), "the dialog closed");

    // The form starts over; the inspection shows the object's digest.
    dialog = await open();
    await dialog.getByRole("button", { name: "检查远端版本" }).click();
    await dialog.getByText("远端已有备份。上传将以本机当前资源库替换这个备份文件；本机资源不会被远端自动覆盖。").waitFor();
    await dialog.getByText(`远端 SHA-256：${shown}`).waitFor();
    await checkAtMinimumSize(page, "cloud backup inspected");
    if (process.env.KAVEX_SCREENSHOT_CLOUD) await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_CLOUD });

    // Someone changes the object after the inspection: the upload is refused
    // and the remote must be inspected again.
    await dialog.getByRole("button", { name: "准备替换远端备份" }).click();
    await dialog.getByLabel("本次备份口令").fill(PASSPHRASE);
    const before = readFileSync(stored);
    writeFileSync(stored, Buffer.concat([before, Buffer.from("\n")]));
    await dialog.getByRole("button", { name: "确认加密并上传" }).click();
    await dialog.getByText("远端备份已变化，请重新检查并确认上传。").waitFor();
    check((await dialog.getByRole("button", { name: "准备替换远端备份" }).count()) === 0, "the inspection is discarded");
    writeFileSync(stored, before);

    // Editing the path hides the choices until the next inspection.
    await dialog.getByRole("button", { name: "检查远端版本" }).click();
    await dialog.getByRole("button", { name: "准备下载远端备份" }).waitFor();
    await dialog.getByLabel("远端对象路径").fill("Kavex/other.kavex-backup");
    check((await dialog.getByRole("button", { name: "准备下载远端备份" }).count()) === 0, "a changed path hides the choices");
    await dialog.getByLabel("远端对象路径").fill("Kavex/resources.kavex-backup");
    await dialog.getByRole("button", { name: "检查远端版本" }).click();

    // A wrong passphrase fails the download but keeps the inspection: the
    // right one then downloads without checking the remote again.
    await dialog.getByRole("button", { name: "准备下载远端备份" }).click();
    await dialog.getByLabel("远端备份口令").fill("not the passphrase");
    await dialog.getByRole("button", { name: "选择位置并下载" }).click();
    await dialog.getByText("口令不正确，或备份已损坏。").first().waitFor();
    await dialog.getByText(`远端 SHA-256：${shown}`).waitFor();
    check((await dialog.getByLabel("远端备份口令").inputValue()) === "", "the wrong passphrase is forgotten");
    await checkAtMinimumSize(page, "cloud backup download refused");
    if (process.env.KAVEX_SCREENSHOT_CLOUD) await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_CLOUD.replace(/(\.png)?$/, "-refused.png") });

    // Download to the path the save dialog proposes.
    await dialog.getByLabel("远端备份口令").fill(PASSPHRASE);
    await dialog.getByRole("button", { name: "选择位置并下载" }).click();
    await page.getByText(/^已下载并验证解密。请使用“预览并恢复备份”检查内容后恢复。\d+ 字节 · SHA-256：[0-9a-f]{64}$/).waitFor();
    // The second save dialog: the first was the refused download's.
    const saved = server.lines.filter((l) => l.startsWith("SAVE_DIALOG 保存加密资源备份 ")).at(-1);
    const name = saved.slice("SAVE_DIALOG 保存加密资源备份 ".length);
    const downloaded = readFileSync(join(server.dataDir, "..", "exports", name));
    check(Buffer.compare(downloaded, before) === 0, "the downloaded file is the share's object");
    const call = await waitForLine("CALL download_resource_remote");
    check(call.includes(`"sha256":"${shown}"`), `the download names the inspected version: ${call}`);

    // A folder of the object path that is a file on the share is named, not
    // taken for a concurrent change, and nothing is written.
    writeFileSync(join(dav.documents, "blocked"), "a file of the share's own");
    dialog = await open();
    await dialog.getByLabel("远端对象路径").fill("blocked/resources.kavex-backup");
    await dialog.getByRole("button", { name: "检查远端版本" }).click();
    await dialog.getByRole("button", { name: "准备上传本机备份" }).click();
    await dialog.getByLabel("本次备份口令").fill(PASSPHRASE);
    await dialog.getByRole("button", { name: "确认加密并上传" }).click();
    const blocked = dialog.getByRole("alert");
    await blocked.locator("strong").getByText("远端对象路径中有一级是文件而不是文件夹，未上传。", { exact: false }).waitFor();
    await blocked.getByText("WebDAV 远端路径“blocked”是文件而不是文件夹", { exact: false }).waitFor({ state: "attached" });
    check(!(await dialog.innerText()).includes("并发修改"), "no concurrent change is claimed");
    check(readFileSync(join(dav.documents, "blocked"), "utf8") === "a file of the share's own", "the share's file is kept");
    await checkAtMinimumSize(page, "cloud backup blocked folder");

    // An empty object (what a lock on a new path, or an upload cut off before
    // its first byte, leaves) is said to be no backup, offers no download,
    // and an upload replaces it.
    const emptyObject = join(dav.documents, "Kavex", "empty.kavex-backup");
    writeFileSync(emptyObject, "");
    await dialog.getByLabel("远端对象路径").fill("Kavex/empty.kavex-backup");
    await dialog.getByRole("button", { name: "检查远端版本" }).click();
    await dialog.getByText("该路径是一个空文件（0 字节），不是备份：可能是中断的上传或 WebDAV 锁定留下的。可上传本机资源替换它。").waitFor();
    check((await dialog.getByRole("button", { name: "准备下载远端备份" }).count()) === 0, "no download of an empty object");
    await checkAtMinimumSize(page, "cloud backup empty object");
    if (process.env.KAVEX_SCREENSHOT_CLOUD) await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_CLOUD.replace(/(\.png)?$/, "-empty.png") });
    await dialog.getByRole("button", { name: "准备上传本机备份" }).click();
    await dialog.getByLabel("本次备份口令").fill(PASSPHRASE);
    await dialog.getByRole("button", { name: "确认加密并上传" }).click();
    await page.getByText(/^已上传，远端内容已核对（读回整份核对哈希，或抽查多段与本机备份比对）。\d+ 字节 · SHA-256：[0-9a-f]{64}$/).waitFor();
    check(readFileSync(emptyObject).length > 0, "the upload replaced the empty object");

    // The dialog closed while an upload crawls: once the upload holds its
    // lock, × stops it.
    const slowKey = "/Kavex/resources.kavex-backup";
    dialog = await open(slowDav.origin);
    await dialog.getByRole("button", { name: "检查远端版本" }).click();
    await dialog.getByText("该路径没有备份，可上传本机资源。").waitFor({ timeout: 60000 });
    await dialog.getByRole("button", { name: "准备上传本机备份" }).click();
    await dialog.getByLabel("本次备份口令").fill(PASSPHRASE);
    await dialog.getByRole("button", { name: "确认加密并上传" }).click();
    await dialog.getByRole("button", { name: "停止并关闭" }).waitFor();
    for (const until = Date.now() + 60000; ; ) {
      const found = await davRequest(slowDav.direct, "PROPFIND", slowKey, { Depth: "0" });
      if ((await found.text()).includes("activelock")) break;
      check(Date.now() < until, "the upload took its lock");
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    check(await dialog.getByRole("button", { name: "正在传输…" }).isDisabled(), "the upload runs");
    await checkAtMinimumSize(page, "cloud backup upload under way");
    // Waits until the window asked the back end to stop once more than `before`.
    const cancels = () => server.lines.filter((l) => l.startsWith("CALL cancel_resource_remote")).length;
    const cancelSent = async (before, what) => {
      for (const until = Date.now() + 10000; cancels() === before; ) {
        check(Date.now() < until, what);
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    };
    const cancelled = cancels();
    await dialog.getByRole("button", { name: "关闭", exact: true }).click();
    check(!(await dialog.isVisible()), "× closes the dialog while the upload runs");
    await cancelSent(cancelled, "× stops the upload");
    await page
      .getByText("已停止上传：对话框在上传完成前关闭，本次备份可能没有完整发送。请重新检查远端后再决定是否上传。")
      .waitFor({ timeout: 60000 });
    check(!existsSync(join(slowDav.documents, "Kavex", "resources.kavex-backup")), "the share keeps nothing of the stopped upload");
    const locked = await davRequest(slowDav.direct, "LOCK", slowKey, { Depth: "0", Timeout: "Second-60", "Content-Type": "application/xml" }, LOCK_INFO);
    check(locked.status === 200 || locked.status === 201, `the stopped upload gave its lock back: LOCK ${locked.status}`);
    const unlocked = await davRequest(slowDav.direct, "UNLOCK", slowKey, { "Lock-Token": locked.headers.get("lock-token") });
    check(unlocked.status === 204, `the share's own lock is given back: UNLOCK ${unlocked.status}`);
    await checkAtMinimumSize(page, "cloud backup stopped upload");
    if (process.env.KAVEX_SCREENSHOT_CLOUD) await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_CLOUD.replace(/(\.png)?$/, "-stopped.png") });

    // Escape while an inspection crawls, in a window of the least size: the
    // dialog closes, the inspection is stopped, and the card says nothing of it.
    const size = page.viewportSize();
    await page.setViewportSize(MINIMUM_VIEWPORT);
    dialog = await open(slowDav.origin);
    await dialog.getByRole("button", { name: "检查远端版本" }).click();
    await dialog.getByRole("button", { name: "正在检查…" }).waitFor();
    const beforeEscape = cancels();
    await page.keyboard.press("Escape");
    check(!(await dialog.isVisible()), "Escape closes the dialog while the inspection runs");
    await cancelSent(beforeEscape, "Escape stops the inspection");
    await new Promise((resolve) => setTimeout(resolve, 1000));
    check((await page.getByRole("status").filter({ hasText: "已停止" }).count()) === 0, "a stopped inspection says nothing on the card");
    if (size) await page.setViewportSize(size);

    // S3: each refusal names its cause in the bold line and the message.
    await page.getByRole("button", { name: "连接云端备份" }).click();
    dialog = page.getByRole("dialog", { name: "WebDAV / S3 加密备份" });
    await dialog.getByLabel("存储类型").selectOption("s3");
    await dialog.getByLabel("自定义 Endpoint（AWS 官方留空）").fill(s3.origin);
    await dialog.getByLabel("Bucket").fill("kavex-backups");
    await dialog.getByLabel("Region").fill(s3.region);
    await dialog.getByLabel("Access Key ID").fill(s3.keyId);
    await dialog.getByLabel("Secret Access Key").fill(s3.secret + "x");
    const refusal = async (headline, cause) => {
      await dialog.getByRole("button", { name: "检查远端版本" }).click();
      const alert = dialog.getByRole("alert");
      await alert.locator("strong").getByText(headline, { exact: false }).waitFor();
      await alert.getByText(cause, { exact: false }).waitFor({ state: "attached" });
      check(!(await dialog.innerText()).includes("s3:ListBucket"), `no listing right is blamed for ${cause}`);
      // Shown at the dialog's top while its buttons are at the bottom: brought
      // into sight, in the frame after the one that drew it.
      await alert.evaluate(
        (el) =>
          new Promise((resolve) => {
            const until = performance.now() + 3000;
            const look = () => {
              const r = el.getBoundingClientRect();
              if ((r.top >= 0 && r.bottom <= innerHeight) || performance.now() > until) resolve();
              else requestAnimationFrame(look);
            };
            look();
          }),
      );
      const box = await alert.boundingBox();
      check(box && box.y >= 0 && box.y + box.height <= page.viewportSize().height, `the refusal is in view: ${JSON.stringify(box)}`);
    };
    await refusal("远端存储拒绝了访问（HTTP 403）", "SignatureDoesNotMatch");
    await checkAtMinimumSize(page, "cloud backup S3 secret refused");
    if (process.env.KAVEX_SCREENSHOT_CLOUD) await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_CLOUD.replace(/(\.png)?$/, "-s3.png") });
    await dialog.getByLabel("Secret Access Key").fill(s3.secret);
    await dialog.getByLabel("Bucket").fill("kavex-backup");
    await refusal("S3 存储桶不存在", "S3 中没有名为“kavex-backup”的存储桶（NoSuchBucket）");
    await dialog.getByLabel("Bucket").fill("kavex-backups");
    await dialog.getByRole("button", { name: "检查远端版本" }).click();
    await dialog.getByText("该路径没有备份，可上传本机资源。").waitFor();
    await dialog.getByRole("button", { name: "准备上传本机备份" }).click();
    await dialog.getByLabel("本次备份口令").fill(PASSPHRASE);
    await dialog.getByRole("button", { name: "确认加密并上传" }).click();
    await page.getByText(/^已上传，远端内容已核对（读回整份核对哈希，或抽查多段与本机备份比对）。\d+ 字节 · SHA-256：[0-9a-f]{64}$/).waitFor();

    // An upload cut off halfway on a server that writes what comes in place:
    // the backup went beside the object, and the object is as it was.
    if (cutDav.missing) return `cloud backup (without the cut upload: ${cutDav.missing})`;
    const cutStored = join(cutDav.documents, "Kavex", "resources.kavex-backup");
    dialog = await open(cutDav.origin);
    await dialog.getByRole("button", { name: "检查远端版本" }).click();
    await dialog.getByText("该路径没有备份，可上传本机资源。").waitFor();
    await dialog.getByRole("button", { name: "准备上传本机备份" }).click();
    await dialog.getByLabel("本次备份口令").fill(PASSPHRASE);
    await dialog.getByRole("button", { name: "确认加密并上传" }).click();
    const cut = dialog.getByRole("alert");
    await cut
      .getByText("上传未完成：连接在服务器答复前中断，本次备份没有保存，远端原来的备份未被改动。", { exact: false })
      .waitFor({ state: "attached" });
    check(!(await dialog.innerText()).includes("并发修改"), "no concurrent change is claimed for a cut upload");
    // rclone's lock on a new path leaves an empty object at most, which is no backup.
    check(!existsSync(cutStored) || readFileSync(cutStored).length === 0, "no stump of the cut upload where the backup goes");
    await checkAtMinimumSize(page, "cloud backup cut upload");
    if (process.env.KAVEX_SCREENSHOT_CLOUD) await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_CLOUD.replace(/(\.png)?$/, "-cut.png") });
    // Inspected again, the remote still holds no backup (the empty object at
    // most), and takes the upload.
    await dialog.getByRole("button", { name: "检查远端版本" }).click();
    await dialog.getByText(/^(该路径没有备份，可上传本机资源。|该路径是一个空文件（0 字节），不是备份)/).waitFor();
    await dialog.getByRole("button", { name: "准备上传本机备份" }).click();
    await dialog.getByLabel("本次备份口令").fill(PASSPHRASE);
    await dialog.getByRole("button", { name: "确认加密并上传" }).click();
    const again = page.getByText(/^已上传，远端内容已核对（读回整份核对哈希，或抽查多段与本机备份比对）。\d+ 字节 · SHA-256：[0-9a-f]{64}$/);
    await again.waitFor();
    check(sha256(readFileSync(cutStored)) === (await again.innerText()).match(/[0-9a-f]{64}$/)[0], "the upload went through after the cut one");
    return "cloud backup: upload to a new WebDAV object, inspection with its digest, a stale upload refused, download of the same bytes, S3 refusals named, a cut upload leaving the remote as it was and repeated";
  },
);
