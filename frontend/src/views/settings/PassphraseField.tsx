// The passphrase of an encrypted backup as both backup dialogs ask for it: a
// hidden field the browser neither fills in nor spell-checks, with the rule
// the back end keeps (or, for the second entry of a new passphrase, without it).
import { FormField } from "../../components/Basics";

export function PassphraseField({
  label,
  value,
  disabled,
  onChange,
  confirmation = false,
  autoFocus = false,
}: {
  label: string;
  value: string;
  disabled: boolean;
  onChange: (text: string) => void;
  confirmation?: boolean;
  // Takes the focus when it appears: the first field of a step just opened.
  autoFocus?: boolean;
}) {
  return (
    <FormField label={label} hint={confirmation ? undefined : "至少 12 字节，建议使用较长的独立口令。"}>
      <input
        type="password"
        autoComplete="new-password"
        spellCheck={false}
        value={value}
        disabled={disabled}
        autoFocus={autoFocus}
        onChange={(e) => onChange(e.target.value)}
      />
    </FormField>
  );
}
