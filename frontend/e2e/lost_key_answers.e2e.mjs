// Key-creating requests whose answers are lost, in Debian's Chromium through
// the loopback host over the real back end, against the standalone fake
// platform started with --lose-creation-answers (it creates the first
// personal key and mints the first application key asked for, then closes
// the connection without an answer): each is told as sent and unanswered,
// the key possibly made, never as the server's refusal; the editor offers no
// second creation; the list, refreshed, shows the one key that was made. A
// mint's confirmation closes instead of offering a second one, and the
// minted key is in its list as soon as the answer is known lost. Also at
// 768x600.
// KAVEX_SCREENSHOT_LOST=<folder> saves "lost-create.png" and "lost-mint.png" there.
// Usage: node e2e/lost_key_answers.e2e.mjs <e2e server executable> <fake_platform executable>
import { join } from "node:path";
import { check, checkAtMinimumSize, checkNoEnglish, platformApi, runPageTest, startFake } from "./server.mjs";

const [serverPath, fakePath] = process.argv.slice(2);
if (!serverPath || !fakePath) {
  console.error("usage: lost_key_answers.e2e.mjs <server> <fake_platform>");
  process.exit(2);
}

const TOKEN = "e2e-access-token-lost-0d9e";
const { info: fakeInfo } = await startFake(fakePath, ["--token", TOKEN, "--lose-creation-answers"]);
const platform = platformApi(fakeInfo.platform, TOKEN);
const HEADLINE = "请求已发出，但没有收到服务器的回答，操作可能已经完成。请先刷新确认结果，不要直接重试。";
const REFUSED = "服务器返回了错误。";
const shot = async (page, name) => {
  const folder = process.env.KAVEX_SCREENSHOT_LOST;
  if (folder) await page.screenshot({ path: join(folder, `${name}.png`) });
};

// The banner says the request went out unanswered, the operation's own
// sentence under it, the transport's words only in the closed details.
async function checkUnanswered(banner, message, label) {
  await banner.locator("strong").getByText(HEADLINE, { exact: true }).waitFor();
  await banner.locator("p").getByText(message, { exact: true }).waitFor();
  check(!(await banner.innerText()).includes(REFUSED), `${label}: told as the server's refusal`);
  check(!(await banner.locator("details").evaluate((d) => d.open)), `${label}: the technical details are closed`);
  const details = await banner.locator("details code").textContent();
  check(/^API_ERROR · Server returned nothing/.test(details), `${label}: the details hold ${details}`);
  await checkNoEnglish(banner, label);
}

await runPageTest(
  {
    script: "lost_key_answers.e2e.mjs",
    env: { KAVEX_E2E_PLATFORM: fakeInfo.platform, KAVEX_E2E_TOKEN: TOKEN },
    browserOptions: { viewport: { width: 1280, height: 820 } },
  },
  async ({ page, server }) => {
    const rowOf = (name) => page.getByRole("row").filter({ has: page.getByRole("button", { name, exact: true }) });
    const callsOf = (name) => server.lines.filter((l) => l.startsWith(`CALL ${name} `)).length;

    await page.goto(server.entryUrl.replace(/#.*$/, "") + "#/keys/legacy");
    await page.getByRole("heading", { name: "平台密钥" }).waitFor();
    await rowOf("Kavex desktop").waitFor();

    // A personal key: made, its answer lost.
    await page.getByRole("button", { name: "新建密钥" }).click();
    const editor = page.getByRole("dialog", { name: "新建密钥" });
    await editor.getByLabel("密钥名称").fill("e2e 丢失回答");
    await editor.getByRole("combobox", { name: "添加分组" }).selectOption("default");
    await editor.getByRole("button", { name: "创建密钥" }).click();
    await checkUnanswered(
      editor.getByRole("alert"),
      "创建密钥时没有收到回答，密钥可能已经创建。请刷新密钥列表确认，勿重复创建。",
      "create",
    );
    await editor.getByText("如果创建请求的响应不明确，请先关闭并刷新列表确认结果，再决定是否重试，避免重复创建。").waitFor();
    check(await editor.getByRole("button", { name: "创建密钥" }).isDisabled(), "a second creation is offered");
    await checkAtMinimumSize(page, "lost-create");
    await shot(page, "lost-create");
    const made = (await platform("GET", "/api/app-account/keys?p=1&page_size=100")).items.filter((k) => k.name === "e2e 丢失回答");
    check(made.length === 1, `the platform holds ${made.length} such keys`);
    check(callsOf("create_user_key") === 1, "the key was asked for once");
    // The form was never saved as far as the editor knows: closing asks first.
    await editor.getByRole("button", { name: "取消" }).click();
    await page.getByRole("dialog", { name: "放弃未保存的修改？" }).getByRole("button", { name: "放弃修改" }).click();
    await editor.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "刷新", exact: true }).click();
    await rowOf("e2e 丢失回答").waitFor();
    check((await rowOf("e2e 丢失回答").count()) === 1, "the list shows the key once");

    // An application key: minted, its answer lost; the list shows it at once.
    await page.getByRole("tab", { name: "应用专用" }).click();
    await page.getByText("暂无应用专用密钥").waitFor();
    await page.getByRole("button", { name: "创建应用专用密钥" }).click();
    const mint = page.getByRole("dialog", { name: "创建应用专用密钥" });
    await mint.getByRole("button", { name: "确认操作" }).click();
    // The confirmation closes rather than offer a second mint; the page says why.
    await mint.waitFor({ state: "detached" });
    await checkUnanswered(
      page.getByRole("alert"),
      "创建应用专用密钥时没有收到回答，密钥可能已经创建，但本机没有收到它。请在应用专用密钥列表中确认；多出的密钥可以撤销。",
      "mint",
    );
    await checkAtMinimumSize(page, "lost-mint");
    await shot(page, "lost-mint");
    const { keys } = await platform("GET", "/api/app-account/cli-keys");
    check(keys.length === 1, `the platform holds ${keys.length} application keys`);
    check(callsOf("mint_key") === 1, "the key was minted once");
    await page.getByRole("row").filter({ hasText: keys[0].name }).waitFor();
    check(!(await page.getByText("下次配置默认").count()), "a key this machine never received is its default");
    return "lost key answers: a created and a minted key each told as sent and unanswered";
  },
);
