import { S } from "../theme";

interface Props {
  active: boolean;
  onChange: (active: boolean) => void;
  label?: string;
  /** Shows the value without letting it change. */
  disabled?: boolean;
}

export function ToggleSwitch({ active, onChange, label, disabled = false }: Props) {
  return (
    <div
      role="switch"
      aria-checked={active}
      aria-label={label}
      aria-disabled={disabled || undefined}
      tabIndex={disabled ? -1 : 0}
      style={{ ...S.toggle(active), ...(disabled ? { opacity: 0.5, cursor: "not-allowed" } : {}) }}
      onClick={() => !disabled && onChange(!active)}
      onKeyDown={(e) => {
        if (disabled) return;
        if (e.key === " " || e.key === "Enter") {
          e.preventDefault();
          onChange(!active);
        }
      }}
    >
      <div style={S.toggleDot(active)} />
    </div>
  );
}
