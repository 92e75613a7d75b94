// The error value every failed command becomes, and the texts the error banner
// shows for it. The bold line depends only on the code and the reason the back
// end gives with it, so the same failure always reads the same; the back end's
// own message follows it, and a system's raw text stays in the details.

import type { RefusalReason } from "../api/generated/commands";

export interface ErrorValue {
  code: string;
  message: string;
  params?: Record<string, unknown>;
}

export const ERROR_TEXTS: Readonly<Record<string, string>> = Object.freeze({
  DESKTOP_CONFIG_UNAVAILABLE: "平台配置暂不可用，请刷新配置，或先安装工具。",
  DESKTOP_CONFIG_INVALID: "平台配置格式无效，已保留现有配置。",
  DESKTOP_CONFIG_UNSUPPORTED: "当前应用不支持平台发布的配置，请更新应用或调整平台配置。",
  DESKTOP_CONFIG_CHANGED: "平台配置版本已改变或不一致，请刷新并重新预览。",
  OIDC_DISABLED: "此部署尚未开启 OIDC 登录，或未配置应用 client_id。",
  ISSUER_REJECTED: "登录服务器地址不符合要求。",
  CAPTIVE_PORTAL_SUSPECTED: "当前网络需要先在浏览器完成认证（可能是酒店/公司 Wi‑Fi）。",
  STATE_MISMATCH: "登录回调校验失败，请重试。",
  TOKEN_EXCHANGE_FAILED: "登录未完成。",
  ID_TOKEN_INVALID: "登录凭证校验失败。",
  SESSION_REVOKED: "登录已失效，请重新登录。",
  SESSION_EXPIRED: "登录已过期，请重新登录。",
  RATE_LIMITED: "服务器请求过于频繁，请稍后再试。",
  NETWORK_UNREACHABLE: "无法连接到服务器。",
  AUTH_FAILED: "认证失败。",
  SCOPE_RECONSENT_REQUIRED: "需要重新授权后才能签发密钥，或此部署暂未开放该功能。",
  GROUP_UNAVAILABLE: "当前账号没有可用的分组。",
  API_ERROR: "服务器返回了错误。",
  CODEX_NOT_INSTALLED: "未安装 Codex。",
  CODEX_VERSION_TOO_OLD: "Codex 版本过旧，请升级。",
  DOWNLOAD_FAILED: "下载失败。",
  NODE_INSTALL_REQUIRED: "需要安装 Node.js。完成安装程序后点击“重新检查”。",
  INSTALL_PERMISSION_REQUIRED: "需要管理员权限。请点击重试，并在系统授权窗口中输入当前账号的密码。",
  CHECKSUM_MISMATCH: "下载文件校验失败，已丢弃。",
  CONFIG_AMBIGUOUS: "配置文件无法安全解析，未做修改。",
  CONFIG_RESTORE_FAILED: "恢复配置失败。",
  CREDENTIAL_MISSING_IN_CONFIG: "配置文件缺少密钥行。",
  CHATGPT_TOKEN_LEAK_RISK: "检测到 ChatGPT 登录可能被发送到第三方地址。",
  OFFICIAL_AUTH_FALLBACK_REFUSED: "拒绝写入会泄露 ChatGPT 登录的配置。",
  KEY_REVOKED_REMOTELY: "密钥已失效，可能已在网页端被吊销。",
  QUOTA_INSUFFICIENT: "余额不足。",
  API_KEY_INVALID: "密钥无效。",
  GROUP_OR_MODEL_UNAVAILABLE: "所选分组或模型不可用。",
  DISK_FULL: "磁盘空间不足。",
  VAULT_UNAVAILABLE: "系统钥匙串不可用。",
  PROVIDER_NOT_SET: "config.toml 里没有 model_provider。",
  CODEX_RUNNING: "请先退出 Codex。",
  OFFSET_PRECONDITION_FAILED: "会话索引与文件不一致，已跳过该文件。",
  IO: "文件读写错误。",
  INTERNAL: "内部错误。",
});

export const FALLBACK_ERROR_TEXT = "操作未完成，请检查当前状态后重试。";

// Refusals whose own message says more than their code's line: the bold line
// is the message itself. A relay address that is not one of the site's lines
// comes as CONFIG_AMBIGUOUS, whose line would speak of a file that cannot be
// read; a connection refused because nobody is signed in comes as
// AUTH_FAILED, whose line would not say why.
export const SIGN_IN_TO_CONNECT = "尚未登录账户，请先登录后再连接。";
const OWN_HEADLINES: ReadonlySet<string> = new Set(["中转地址不是本站的线路地址，请从线路列表中选择。", SIGN_IN_TO_CONNECT]);

// A request that may have acted (a key created) went out and its answer was
// lost: whatever the code, the server did not refuse it, and it may be done.
export const UNANSWERED_HEADLINE = "请求已发出，但没有收到服务器的回答，操作可能已经完成。请先刷新确认结果，不要直接重试。";
export function isUnanswered(error: ErrorValue): boolean {
  return isRecord(error.params) && error.params.unanswered === true;
}

// Refusals that share CONFIG_AMBIGUOUS with unreadable files but are nothing
// of the kind: the back end names what happened in `params.reason`, and the
// bold line says it and what to do next; the message below says the rest.
// The table names every reason the back end has: a new one fails the build.
const statusText = (params: Record<string, unknown>) =>
  typeof params.status === "number" ? `（HTTP ${params.status}）` : "";
// The host named in a Chinese sentence: a Latin name set apart by spaces
// ("找不到 api.github.com 的地址"), the stand-in for none not ("无法连接远端服务器").
const hostWord = (params: Record<string, unknown>) =>
  typeof params.host === "string" && params.host ? ` ${params.host} ` : "远端服务器";
// A host that gave no answer, by the cause the back end names in `params.cause`.
const UNREACHABLE_HEADLINES: Readonly<Record<string, (host: string) => string>> = {
  dns: (host) => `找不到${host}的地址（域名解析失败）。请检查网络连接、DNS 或代理设置后重试。`,
  refused: (host) => `${host}拒绝了连接。请检查网络连接、防火墙或代理设置后重试。`,
  certificate: (host) =>
    `${host}的证书未被本机信任，连接已中止。若网络中的代理或安全软件会替换证书，请先在系统中信任它的根证书，再重试。`,
  tls: (host) => `与${host}建立加密连接失败。请检查网络连接或代理设置后重试。`,
  timeout: (host) => `${host}在限定时间内没有回应。请检查网络连接或代理设置，稍后重试。`,
  no_answer: (host) => `${host}接受了连接，却没有返回任何内容就断开了。请稍后重试；反复出现时请检查代理设置。`,
  reset: (host) => `与${host}的连接在回答完成前中断。请稍后重试。`,
  protocol: (host) => `${host}返回的不是有效的 HTTP 回答。请检查代理设置后重试。`,
};
const unreachableLine = (params: Record<string, unknown>, line: (host: string) => string) =>
  line(hostWord(params)).replace(/^ /, "").replace(/ 。/, "。");
// What a host that gave no answer did, by the cause in `params.cause` (the
// host in `params.host`); nothing for a cause the table does not name.
export function unansweredWords(params: Record<string, unknown>): string | undefined {
  const cause = typeof params.cause === "string" ? params.cause : "";
  if (!Object.prototype.hasOwnProperty.call(UNREACHABLE_HEADLINES, cause)) return undefined;
  return unreachableLine(params, UNREACHABLE_HEADLINES[cause]);
}
const unreachableHeadline = (params: Record<string, unknown>) =>
  unansweredWords(params) ?? unreachableLine(params, (host) => `无法连接${host}。请检查网络连接或代理设置后重试。`);
const REASON_HEADLINES: Readonly<Record<RefusalReason, (params: Record<string, unknown>) => string>> = {
  input_invalid: () => "填写或选择的内容不符合要求，未做修改。请按下方说明修改后重试。",
  not_found: () => "要操作的这一项已不存在，可能已被移除。请刷新后重试。",
  changed_meanwhile: () => "内容在显示之后已有变化，为免覆盖未做修改。请刷新后重试。",
  already_exists: () => "已有同名的一项，未覆盖。请先处理已有的那一项，或改用其他名称。",
  still_enabled: () => "这一项仍在客户端中启用，请先停用再操作。",
  not_in_library: () => "这一项还不在资源库中，请先纳入资源库再操作。",
  nothing_to_import: () => "没有可导入的内容，未做修改。请刷新后重试。",
  not_ours: () => "这份内容不是本应用放置的，未做改动。",
  unsafe_path: () => "路径中有符号链接、特殊文件或允许范围以外的位置，为保护你的文件未做操作。",
  content_unsupported: () => "其中有本应用无法处理的文件或名称，未做修改。请按下方说明处理后重试。",
  too_large: () => "内容超出大小或数量限制，未做修改。",
  unsupported: () => "所选的客户端或类型不支持这项操作。",
  source_unreachable: unreachableHeadline,
  remote_failed: (params) => `远端服务器没有给出可用的结果${statusText(params)}，未做修改。请稍后重试，或检查填写的地址。`,
  download_damaged: () => "下载的内容已损坏或不完整，未做修改。请重新下载后再试。",
  record_damaged: () => "本应用保存的记录已损坏或缺失，未做修改。请按下方说明处理。",
  busy: () => "所需的文件或记录正被另一项操作或程序占用，未做修改。请等它结束后重试。",
  backup_invalid: () => "备份文件无效或已损坏，未恢复任何内容。请换一份备份文件。",
  unfinished: () => "上一次操作没有完成，它的记录已保留。请按下方说明先完成它，再重试。",
  partly_done: () => "操作只完成了一部分。请按下方说明处理剩下的部分。",
  authorization_failed: () => "官方账户授权没有完成。请重新开始授权。",
  connect_first: () => "这个客户端还需要先完成连接，未做修改。请按下方说明连接后再操作。",
  step_first: () => "还需要先完成另一步，未做修改。请按下方说明操作后重试。",
  system_unavailable: () => "系统组件没能完成这项操作，未做修改。请重试；仍不成功时请导出诊断报告。",
  certificate_untrusted: () => "证书未通过验证，未修改信任配置。",
  wrong_passphrase: () => "备份口令不正确，或备份文件已损坏。请核对口令后重试；口令无误时请换一份备份文件。",
  remote_auth_refused: (params) =>
    `远端存储拒绝了访问${statusText(params)}。请核对用户名与存储密码（S3 为访问密钥）及其权限，再重新检查远端版本。`,
  codex_home_missing: () => "尚未找到 Codex 数据目录。请先运行一次 Codex，再回来检测。",
  codex_home_invalid: () => "CODEX_HOME 指向的位置不是可用的文件夹。请在用户环境变量中改正它，或删除它以使用默认的 Codex 数据目录。",
  nothing_to_back_up: () => "本机还没有可备份的资源，未生成备份。添加服务商、MCP 服务器、提示词、项目或技能后再备份。",
  webdav_parent_blocked: () => "远端对象路径中有一级是文件而不是文件夹，未上传。请改用其他对象路径，或先在服务器上移走那个文件。",
  webdav_parent_missing: () => "WebDAV 服务器找不到备份的上级文件夹，未上传。请检查对象路径后重新检查远端版本。",
  webdav_key_is_folder: () => "远端对象路径指向一个文件夹而不是文件，未上传。请在路径末尾加上备份文件名后重新检查远端版本。",
  bucket_missing: () => "S3 存储桶不存在，未读取也未上传。请核对 Bucket 名称、Region 与 Endpoint 后重新检查远端版本。",
  remote_clock_skewed: () => "本机时间与远端存储相差太多，请求被拒绝。请校准系统时间后重新检查远端版本。",
  remote_changed: () => "远端备份已被其他写入者改变，本机备份未覆盖它。请重新检查远端版本后再决定是否上传。",
  skill_name_not_portable: () => "这个技能含有其他系统无法创建的文件名，未安装。请在仓库中改名后再安装。",
  official_endpoint_unavailable: () => "当前使用的是官方配置，没有可检查的 API 地址，已跳过网络检查。",
  local_http_endpoint: () => "服务商是本机的 http:// 地址，不经过 TLS，已跳过连接检查。",
};

// The reason of a refusal under CONFIG_AMBIGUOUS, when this window knows it.
function knownReason(code: string, params: Record<string, unknown> | undefined): RefusalReason | undefined {
  if (code !== "CONFIG_AMBIGUOUS" || !params || typeof params.reason !== "string") return undefined;
  return Object.prototype.hasOwnProperty.call(REASON_HEADLINES, params.reason) ? (params.reason as RefusalReason) : undefined;
}

function reasonHeadline(code: string, params: Record<string, unknown> | undefined): string | undefined {
  const reason = knownReason(code, params);
  return reason === undefined ? undefined : REASON_HEADLINES[reason](params ?? {});
}

// The code the technical details name: a refusal under CONFIG_AMBIGUOUS by
// its reason (that code's own name speaks of a file that cannot be read
// safely, which most refusals are not), and none where the message itself is
// the bold line and no reason names it; any other code as it is.
export function detailCode(error: ErrorValue): string {
  const code = typeof error.code === "string" ? error.code : String(error.code);
  if (code !== "CONFIG_AMBIGUOUS") return code;
  const params = isRecord(error.params) ? error.params : undefined;
  const reason = knownReason(code, params);
  if (reason !== undefined) return reason.toUpperCase();
  return typeof error.message === "string" && OWN_HEADLINES.has(error.message) ? "" : code;
}

// A text of the technical details led by the code they name: "IO · text".
export function withDetailCode(error: ErrorValue, text: string): string {
  return [detailCode(error), text].filter(Boolean).join(" · ");
}

// The table's text for a code, or nothing when the table has none.
export function errorTextFor(code: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(ERROR_TEXTS, code) ? ERROR_TEXTS[code] : undefined;
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// A rejected command call as the views see it: an object with a `code` passes
// on unchanged; anything else (a plain string from the shell, for example)
// becomes INTERNAL with the value as its text.
export function toErrorValue(rejected: unknown): ErrorValue {
  if (isRecord(rejected) && "code" in rejected) return rejected as unknown as ErrorValue;
  let message: string;
  if (typeof rejected === "string") message = rejected;
  else if (rejected instanceof Error) message = rejected.message;
  else {
    try {
      message = JSON.stringify(rejected) ?? String(rejected);
    } catch {
      message = String(rejected);
    }
  }
  return { code: "INTERNAL", message };
}

export interface BannerText {
  headline: string;
  detail: string[];
  technical: string;
}

const HAN = /[\u3400-\u9fff]/;
// A system's raw text the program's own sentence ends with, in full-width
// brackets: "无法读取 …。请…。（Permission denied (os error 13)）".
const RAW_TAIL = /（([^（）]*)）$/;
// A system in a Chinese locale says some of it in Chinese: the description of
// an error number ("权限不够 (os error 13)"), and the words a library's English
// ends with ("Couldn't connect to server; …: 拒绝连接"). Brackets of the
// program's own words ("（config.toml 第 3 行无法安全修改）") are neither.
const OS_ERROR = /\(os error \d+\)/;
const ENGLISH_LEAD = /^[A-Za-z][\x20-\x7e]*[:;] $/;

function systemWords(tail: string): boolean {
  const han = tail.search(HAN);
  return han < 0 || OS_ERROR.test(tail) || ENGLISH_LEAD.test(tail.slice(0, han));
}

// A message in the program's own words (its sentences are Chinese) and the
// system library's raw text at its end, which only the technical details
// show; a message of raw text alone is all raw.
export function splitMessage(message: string): { own: string; raw: string } {
  if (!HAN.test(message)) return { own: "", raw: message };
  const tail = RAW_TAIL.exec(message);
  if (!tail || !systemWords(tail[1])) return { own: message, raw: "" };
  return { own: message.slice(0, tail.index), raw: tail[1] };
}

// The lines of the error banner: the bold line from the code (or from the
// reason or the cause the back end gives with it); under it the back end's
// own message, what of it is in the program's words and not the bold line
// already, and the extra lines of RATE_LIMITED; then the technical details:
// the code that names the failure, and a system's raw text the message holds.
export function bannerText(error: ErrorValue): BannerText {
  const code = typeof error.code === "string" ? error.code : String(error.code);
  const detail: string[] = [];
  const params = isRecord(error.params) ? error.params : undefined;
  const message = typeof error.message === "string" ? error.message : "";
  // A host that gave no answer is told by what it did, whichever code carries the cause.
  const headline = OWN_HEADLINES.has(message)
    ? message
    : isUnanswered(error)
      ? UNANSWERED_HEADLINE
      : (reasonHeadline(code, params) ?? (params && unansweredWords(params)) ?? errorTextFor(code) ?? FALLBACK_ERROR_TEXT);
  const { own, raw } = splitMessage(message);
  if (own && own !== headline) detail.push(own);
  if (code === "RATE_LIMITED" && params) {
    if (params.source === "oauth_token_endpoint") detail.push("登录状态刷新受到服务器限制。");
    if (params.operation === "personal_key_reveal") detail.push("读取个人密钥时受到服务器限制。");
    const seconds = params.retry_after_seconds;
    if (typeof seconds === "number" && Number.isFinite(seconds) && seconds > 0) {
      detail.push(`请在 ${Math.ceil(seconds)} 秒后重试。`);
    }
  }
  return { headline, detail, technical: withDetailCode(error, raw) };
}
