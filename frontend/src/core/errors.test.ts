import { describe, expect, it } from "vitest";
import { ERROR_TEXTS, FALLBACK_ERROR_TEXT, bannerText, toErrorValue, type ErrorValue } from "./errors";

// One banner case: the error, its bold line, the lines under it and the details.
type Row = [ErrorValue, string, string[], string];

// The 40 codes of the back end's error value and the exact bold line of each.
const TEXTS: ReadonlyArray<[string, string]> = [
  ["DESKTOP_CONFIG_UNAVAILABLE", "平台配置暂不可用，请刷新配置，或先安装工具。"],
  ["DESKTOP_CONFIG_INVALID", "平台配置格式无效，已保留现有配置。"],
  ["DESKTOP_CONFIG_UNSUPPORTED", "当前应用不支持平台发布的配置，请更新应用或调整平台配置。"],
  ["DESKTOP_CONFIG_CHANGED", "平台配置版本已改变或不一致，请刷新并重新预览。"],
  ["OIDC_DISABLED", "此部署尚未开启 OIDC 登录，或未配置应用 client_id。"],
  ["ISSUER_REJECTED", "登录服务器地址不符合要求。"],
  ["CAPTIVE_PORTAL_SUSPECTED", "当前网络需要先在浏览器完成认证（可能是酒店/公司 Wi‑Fi）。"],
  ["STATE_MISMATCH", "登录回调校验失败，请重试。"],
  ["TOKEN_EXCHANGE_FAILED", "登录未完成。"],
  ["ID_TOKEN_INVALID", "登录凭证校验失败。"],
  ["SESSION_REVOKED", "登录已失效，请重新登录。"],
  ["SESSION_EXPIRED", "登录已过期，请重新登录。"],
  ["RATE_LIMITED", "服务器请求过于频繁，请稍后再试。"],
  ["NETWORK_UNREACHABLE", "无法连接到服务器。"],
  ["AUTH_FAILED", "认证失败。"],
  ["SCOPE_RECONSENT_REQUIRED", "需要重新授权后才能签发密钥，或此部署暂未开放该功能。"],
  ["GROUP_UNAVAILABLE", "当前账号没有可用的分组。"],
  ["API_ERROR", "服务器返回了错误。"],
  ["CODEX_NOT_INSTALLED", "未安装 Codex。"],
  ["CODEX_VERSION_TOO_OLD", "Codex 版本过旧，请升级。"],
  ["DOWNLOAD_FAILED", "下载失败。"],
  ["NODE_INSTALL_REQUIRED", "需要安装 Node.js。完成安装程序后点击“重新检查”。"],
  ["INSTALL_PERMISSION_REQUIRED", "需要管理员权限。请点击重试，并在系统授权窗口中输入当前账号的密码。"],
  ["CHECKSUM_MISMATCH", "下载文件校验失败，已丢弃。"],
  ["CONFIG_AMBIGUOUS", "配置文件无法安全解析，未做修改。"],
  ["CONFIG_RESTORE_FAILED", "恢复配置失败。"],
  ["CREDENTIAL_MISSING_IN_CONFIG", "配置文件缺少密钥行。"],
  ["CHATGPT_TOKEN_LEAK_RISK", "检测到 ChatGPT 登录可能被发送到第三方地址。"],
  ["OFFICIAL_AUTH_FALLBACK_REFUSED", "拒绝写入会泄露 ChatGPT 登录的配置。"],
  ["KEY_REVOKED_REMOTELY", "密钥已失效，可能已在网页端被吊销。"],
  ["QUOTA_INSUFFICIENT", "余额不足。"],
  ["API_KEY_INVALID", "密钥无效。"],
  ["GROUP_OR_MODEL_UNAVAILABLE", "所选分组或模型不可用。"],
  ["DISK_FULL", "磁盘空间不足。"],
  ["VAULT_UNAVAILABLE", "系统钥匙串不可用。"],
  ["PROVIDER_NOT_SET", "config.toml 里没有 model_provider。"],
  ["CODEX_RUNNING", "请先退出 Codex。"],
  ["OFFSET_PRECONDITION_FAILED", "会话索引与文件不一致，已跳过该文件。"],
  ["IO", "文件读写错误。"],
  ["INTERNAL", "内部错误。"],
];

describe("error texts", () => {
  it("has exactly the text of each of the 40 codes and no other", () => {
    expect(TEXTS).toHaveLength(40);
    expect(Object.keys(ERROR_TEXTS).sort()).toEqual(TEXTS.map(([code]) => code).sort());
    for (const [code, text] of TEXTS) expect([code, ERROR_TEXTS[code]]).toEqual([code, text]);
  });

  it.each([
    [{ code: "CODEX_RUNNING", message: "codex.exe is running" }, "请先退出 Codex。", [], "CODEX_RUNNING · codex.exe is running"],
    [{ code: "INSTALL_FAILED", message: "x" }, FALLBACK_ERROR_TEXT, [], "INSTALL_FAILED · x"],
    [{ code: "INVALID_ARGUMENT", message: "" }, FALLBACK_ERROR_TEXT, [], "INVALID_ARGUMENT"],
    [{ code: "RATE_LIMITED", message: "m", params: { retry_after_seconds: 2.1 } }, ERROR_TEXTS.RATE_LIMITED, ["请在 3 秒后重试。"], "RATE_LIMITED · m"],
    [{ code: "RATE_LIMITED", message: "m", params: { retry_after_seconds: 0 } }, ERROR_TEXTS.RATE_LIMITED, [], "RATE_LIMITED · m"],
    [{ code: "RATE_LIMITED", message: "m", params: { retry_after_seconds: "5" } }, ERROR_TEXTS.RATE_LIMITED, [], "RATE_LIMITED · m"],
    [
      { code: "RATE_LIMITED", message: "m", params: { source: "oauth_token_endpoint", retry_after_seconds: 60 } },
      ERROR_TEXTS.RATE_LIMITED,
      ["登录状态刷新受到服务器限制。", "请在 60 秒后重试。"],
      "RATE_LIMITED · m",
    ],
    [
      { code: "RATE_LIMITED", message: "m", params: { operation: "personal_key_reveal" } },
      ERROR_TEXTS.RATE_LIMITED,
      ["读取个人密钥时受到服务器限制。"],
      "RATE_LIMITED · m",
    ],
    [{ code: "API_ERROR", message: "m", params: { retry_after_seconds: 9 } }, "服务器返回了错误。", [], "API_ERROR · m"],
    // Its own words as the bold line, and no code in the details that would speak of a file.
    [
      { code: "CONFIG_AMBIGUOUS", message: "中转地址不是本站的线路地址，请从线路列表中选择。" },
      "中转地址不是本站的线路地址，请从线路列表中选择。",
      [],
      "",
    ],
    [
      { code: "AUTH_FAILED", message: "尚未登录账户，请先登录后再连接。" },
      "尚未登录账户，请先登录后再连接。",
      [],
      "AUTH_FAILED",
    ],
    // One code, many failures: the reason the back end gives decides the bold
    // line, and the details name the reason rather than that code.
    [
      { code: "CONFIG_AMBIGUOUS", message: "口令不正确，或备份已损坏。", params: { reason: "wrong_passphrase" } },
      "备份口令不正确，或备份文件已损坏。请核对口令后重试；口令无误时请换一份备份文件。",
      ["口令不正确，或备份已损坏。"],
      "WRONG_PASSPHRASE",
    ],
    [
      { code: "CONFIG_AMBIGUOUS", message: "读取远端备份失败（HTTP 401）。", params: { status: 401, reason: "remote_auth_refused" } },
      "远端存储拒绝了访问（HTTP 401）。请核对用户名与存储密码（S3 为访问密钥）及其权限，再重新检查远端版本。",
      ["读取远端备份失败（HTTP 401）。"],
      "REMOTE_AUTH_REFUSED",
    ],
    [
      { code: "CONFIG_AMBIGUOUS", message: "x", params: { reason: "remote_auth_refused", status: "401" } },
      "远端存储拒绝了访问。请核对用户名与存储密码（S3 为访问密钥）及其权限，再重新检查远端版本。",
      [],
      "REMOTE_AUTH_REFUSED · x",
    ],
    [
      { code: "CONFIG_AMBIGUOUS", message: "无法定位有效的 CODEX_HOME 目录，请检查当前用户环境配置。", params: { reason: "codex_home_missing" } },
      "尚未找到 Codex 数据目录。请先运行一次 Codex，再回来检测。",
      ["无法定位有效的 CODEX_HOME 目录，请检查当前用户环境配置。"],
      "CODEX_HOME_MISSING",
    ],
    // Refusals of the backup and the skill install that are no unreadable file either.
    [{ code: "CONFIG_AMBIGUOUS", message: "m", params: { reason: "nothing_to_back_up" } }, "本机还没有可备份的资源，未生成备份。添加服务商、MCP 服务器、提示词、项目或技能后再备份。", [], "NOTHING_TO_BACK_UP · m"],
    [{ code: "CONFIG_AMBIGUOUS", message: "m", params: { reason: "webdav_parent_blocked" } }, "远端对象路径中有一级是文件而不是文件夹，未上传。请改用其他对象路径，或先在服务器上移走那个文件。", [], "WEBDAV_PARENT_BLOCKED · m"],
    [{ code: "CONFIG_AMBIGUOUS", message: "m", params: { reason: "webdav_parent_missing" } }, "WebDAV 服务器找不到备份的上级文件夹，未上传。请检查对象路径后重新检查远端版本。", [], "WEBDAV_PARENT_MISSING · m"],
    [{ code: "CONFIG_AMBIGUOUS", message: "m", params: { reason: "webdav_key_is_folder" } }, "远端对象路径指向一个文件夹而不是文件，未上传。请在路径末尾加上备份文件名后重新检查远端版本。", [], "WEBDAV_KEY_IS_FOLDER · m"],
    [{ code: "CONFIG_AMBIGUOUS", message: "m", params: { reason: "bucket_missing", status: 404 } }, "S3 存储桶不存在，未读取也未上传。请核对 Bucket 名称、Region 与 Endpoint 后重新检查远端版本。", [], "BUCKET_MISSING · m"],
    [{ code: "CONFIG_AMBIGUOUS", message: "m", params: { reason: "remote_clock_skewed", status: 403 } }, "本机时间与远端存储相差太多，请求被拒绝。请校准系统时间后重新检查远端版本。", [], "REMOTE_CLOCK_SKEWED · m"],
    [{ code: "CONFIG_AMBIGUOUS", message: "m", params: { reason: "remote_changed" } }, "远端备份已被其他写入者改变，本机备份未覆盖它。请重新检查远端版本后再决定是否上传。", [], "REMOTE_CHANGED · m"],
    [{ code: "CONFIG_AMBIGUOUS", message: "m", params: { reason: "skill_name_not_portable" } }, "这个技能含有其他系统无法创建的文件名，未安装。请在仓库中改名后再安装。", [], "SKILL_NAME_NOT_PORTABLE · m"],
    // The refusals of the resource library and its neighbours, named by what happened;
    // the host that did not answer and the status a server gave are said when known.
    [
      { code: "CONFIG_AMBIGUOUS", message: "无法连接 GitHub。", params: { reason: "source_unreachable", host: "api.github.com" } },
      "无法连接 api.github.com。请检查网络连接或代理设置后重试。",
      ["无法连接 GitHub。"],
      "SOURCE_UNREACHABLE",
    ],
    [{ code: "CONFIG_AMBIGUOUS", message: "m", params: { reason: "source_unreachable", host: 7 } }, "无法连接远端服务器。请检查网络连接或代理设置后重试。", [], "SOURCE_UNREACHABLE · m"],
    // Each cause of a host's silence its own line, the system's words in the details.
    ...([
      ["dns", "找不到 api.github.com 的地址（域名解析失败）。请检查网络连接、DNS 或代理设置后重试。"],
      ["refused", "api.github.com 拒绝了连接。请检查网络连接、防火墙或代理设置后重试。"],
      ["connect", "无法连接 api.github.com。请检查网络连接或代理设置后重试。"],
      ["certificate", "api.github.com 的证书未被本机信任，连接已中止。若网络中的代理或安全软件会替换证书，请先在系统中信任它的根证书，再重试。"],
      ["tls", "与 api.github.com 建立加密连接失败。请检查网络连接或代理设置后重试。"],
      ["timeout", "api.github.com 在限定时间内没有回应。请检查网络连接或代理设置，稍后重试。"],
      ["no_answer", "api.github.com 接受了连接，却没有返回任何内容就断开了。请稍后重试；反复出现时请检查代理设置。"],
      ["reset", "与 api.github.com 的连接在回答完成前中断。请稍后重试。"],
      ["protocol", "api.github.com 返回的不是有效的 HTTP 回答。请检查代理设置后重试。"],
      ["internal", "无法连接 api.github.com。请检查网络连接或代理设置后重试。"],
    ] as const).map(([cause, headline]): Row => [
      { code: "CONFIG_AMBIGUOUS", message: "无法连接 GitHub。（raw words）", params: { reason: "source_unreachable", host: "api.github.com", cause } },
      headline,
      ["无法连接 GitHub。"],
      "SOURCE_UNREACHABLE · raw words",
    ]),
    [{ code: "CONFIG_AMBIGUOUS", message: "m", params: { reason: "source_unreachable", cause: "refused" } }, "远端服务器拒绝了连接。请检查网络连接、防火墙或代理设置后重试。", [], "SOURCE_UNREACHABLE · m"],
    // A key creation whose answer was lost is no refusal of the server's, whatever its code.
    ...(["API_ERROR", "NETWORK_UNREACHABLE"] as const).map((code): Row => [
      { code, message: "创建密钥时没有收到回答，密钥可能已经创建。请刷新密钥列表确认，勿重复创建。（Server returned nothing (no headers, no data)）", params: { unanswered: true } },
      "请求已发出，但没有收到服务器的回答，操作可能已经完成。请先刷新确认结果，不要直接重试。",
      ["创建密钥时没有收到回答，密钥可能已经创建。请刷新密钥列表确认，勿重复创建。"],
      `${code} · Server returned nothing (no headers, no data)`,
    ]),
    [{ code: "API_ERROR", message: "m", params: { unanswered: "yes" } }, "服务器返回了错误。", [], "API_ERROR · m"],
    // A host's silence is told by its cause under whichever code carries it (a
    // sign-in's server closing without a byte is no server error).
    [
      { code: "API_ERROR", message: "Server returned nothing (no headers, no data)", params: { cause: "no_answer", host: "127.0.0.1:8443" } },
      "127.0.0.1:8443 接受了连接，却没有返回任何内容就断开了。请稍后重试；反复出现时请检查代理设置。",
      [],
      "API_ERROR · Server returned nothing (no headers, no data)",
    ],
    [{ code: "NETWORK_UNREACHABLE", message: "m", params: { cause: "refused" } }, "远端服务器拒绝了连接。请检查网络连接、防火墙或代理设置后重试。", [], "NETWORK_UNREACHABLE · m"],
    [{ code: "NETWORK_UNREACHABLE", message: "m", params: { cause: "internal", host: "a.example" } }, ERROR_TEXTS.NETWORK_UNREACHABLE, [], "NETWORK_UNREACHABLE · m"],
    [
      { code: "API_ERROR", message: "m", params: { unanswered: true, cause: "no_answer" } },
      "请求已发出，但没有收到服务器的回答，操作可能已经完成。请先刷新确认结果，不要直接重试。",
      [],
      "API_ERROR · m",
    ],
    [
      { code: "CONFIG_AMBIGUOUS", message: "GitHub 下载失败（HTTP 502）。", params: { reason: "remote_failed", status: 502 } },
      "远端服务器没有给出可用的结果（HTTP 502），未做修改。请稍后重试，或检查填写的地址。",
      ["GitHub 下载失败（HTTP 502）。"],
      "REMOTE_FAILED",
    ],
    [
      { code: "CONFIG_AMBIGUOUS", message: "提示词名称不能为空且不能超过 160 个字符。", params: { reason: "input_invalid" } },
      "填写或选择的内容不符合要求，未做修改。请按下方说明修改后重试。",
      ["提示词名称不能为空且不能超过 160 个字符。"],
      "INPUT_INVALID",
    ],
    [{ code: "CONFIG_AMBIGUOUS", message: "m", params: { reason: "already_exists" } }, "已有同名的一项，未覆盖。请先处理已有的那一项，或改用其他名称。", [], "ALREADY_EXISTS · m"],
    [{ code: "CONFIG_AMBIGUOUS", message: "m", params: { reason: "official_endpoint_unavailable" } }, "当前使用的是官方配置，没有可检查的 API 地址，已跳过网络检查。", [], "OFFICIAL_ENDPOINT_UNAVAILABLE · m"],
    // A system's raw text at the end of the program's sentence goes to the details.
    [
      { code: "CONFIG_AMBIGUOUS", message: "技能归档已损坏或不完整，未安装。请稍后重新下载。（unexpected end of the gzip stream）", params: { reason: "download_damaged" } },
      "下载的内容已损坏或不完整，未做修改。请重新下载后再试。",
      ["技能归档已损坏或不完整，未安装。请稍后重新下载。"],
      "DOWNLOAD_DAMAGED · unexpected end of the gzip stream",
    ],
    [
      { code: "IO", message: "无法读取 /h/a.md：权限不足。请检查权限后重试。（Permission denied (os error 13)）" },
      ERROR_TEXTS.IO,
      ["无法读取 /h/a.md：权限不足。请检查权限后重试。"],
      "IO · Permission denied (os error 13)",
    ],
    // The system's words in a Chinese locale are still the system's.
    [
      { code: "IO", message: "无法写入 /h/skills/lint：没有访问权限。请检查它和所在文件夹的权限后重试。（权限不够 (os error 13)）" },
      ERROR_TEXTS.IO,
      ["无法写入 /h/skills/lint：没有访问权限。请检查它和所在文件夹的权限后重试。"],
      "IO · 权限不够 (os error 13)",
    ],
    [
      { code: "IO", message: "无法删除 /h/a.md：它所在的磁盘是只读的。请换一个可写的位置后重试。（只读文件系统 (os error 30)）" },
      ERROR_TEXTS.IO,
      ["无法删除 /h/a.md：它所在的磁盘是只读的。请换一个可写的位置后重试。"],
      "IO · 只读文件系统 (os error 30)",
    ],
    [
      {
        code: "CONFIG_AMBIGUOUS",
        message: "无法连接 GitHub。（Couldn't connect to server; Failed to connect to 127.0.0.1 port 9 after 0 ms: 拒绝连接; 拒绝连接）",
        params: { reason: "source_unreachable", host: "127.0.0.1", cause: "refused" },
      },
      "127.0.0.1 拒绝了连接。请检查网络连接、防火墙或代理设置后重试。",
      ["无法连接 GitHub。"],
      "SOURCE_UNREACHABLE · Couldn't connect to server; Failed to connect to 127.0.0.1 port 9 after 0 ms: 拒绝连接; 拒绝连接",
    ],
    // Brackets of the program's own words stay with them.
    [{ code: "IO", message: "写入失败（第 2 个文件）" }, ERROR_TEXTS.IO, ["写入失败（第 2 个文件）"], "IO"],
    [
      { code: "CONFIG_AMBIGUOUS", message: "无法安全修改配置。（config.yaml 第 3 行无法安全修改）" },
      ERROR_TEXTS.CONFIG_AMBIGUOUS,
      ["无法安全修改配置。（config.yaml 第 3 行无法安全修改）"],
      "CONFIG_AMBIGUOUS",
    ],
    [{ code: "IO", message: "已跳过 1 个文件（/h/x.jsonl 第 4 行）" }, ERROR_TEXTS.IO, ["已跳过 1 个文件（/h/x.jsonl 第 4 行）"], "IO"],
    // A reason this window does not know, or one under another code, keeps the code's line.
    [{ code: "CONFIG_AMBIGUOUS", message: "m", params: { reason: "toString" } }, ERROR_TEXTS.CONFIG_AMBIGUOUS, [], "CONFIG_AMBIGUOUS · m"],
    [{ code: "CONFIG_AMBIGUOUS", message: "m" }, ERROR_TEXTS.CONFIG_AMBIGUOUS, [], "CONFIG_AMBIGUOUS · m"],
    [{ code: "IO", message: "m", params: { reason: "wrong_passphrase" } }, ERROR_TEXTS.IO, [], "IO · m"],
  ])("banner for %j", (error, headline, detail, technical) => {
    expect(bannerText(error)).toEqual({ headline, detail, technical });
  });

  it("turns a rejection into an error value", () => {
    const keyed = { code: "IO", message: "disk", params: { status: 1 } };
    expect(toErrorValue(keyed)).toBe(keyed);
    expect(toErrorValue("Command foo not found")).toEqual({ code: "INTERNAL", message: "Command foo not found" });
    expect(toErrorValue(new Error("boom"))).toEqual({ code: "INTERNAL", message: "boom" });
    expect(toErrorValue({ message: "no code" })).toEqual({ code: "INTERNAL", message: '{"message":"no code"}' });
    expect(toErrorValue(null)).toEqual({ code: "INTERNAL", message: "null" });
    expect(bannerText(toErrorValue("plain")).headline).toBe("内部错误。");
  });
});
