// Codex chats the repair page tests plant in a Codex home.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

// A chat whose cross-chat notification was stored as a tool output without
// a call id (padded so that its rewrite fits in place), as the chat repair
// finds and mends it.
export const DAMAGED_CHAT =
  '{"timestamp":"2026-01-01T00:00:00.000Z","ordinal":0,"type":"session_meta","payload":' +
  '{"id":"01a2875e-0000-7000-8000-000000000001","cwd":"/w","model_provider":"relay"}}\n' +
  '{"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}}\n' +
  '{"timestamp":"2026-01-01T00:00:01.000Z","type":"response_item","payload":{"type":"function_call_output",' +
  `"name":"send_message_to_thread","namespace":"codex_app","id":"item-${"x".repeat(160)}",` +
  '"output":"<codex_delegation>hello</codex_delegation>"}}\n';

// Writes DAMAGED_CHAT as its rollout in the Codex home of the e2e server; gives its path.
export function writeDamagedChat(server) {
  const folder = join(server.dataDir, "..", "home", ".codex", "sessions", "2026", "01", "01");
  mkdirSync(folder, { recursive: true });
  const file = join(folder, "rollout-2026-01-01T00-00-00-01a2875e-0000-7000-8000-000000000001.jsonl");
  writeFileSync(file, DAMAGED_CHAT);
  return file;
}
