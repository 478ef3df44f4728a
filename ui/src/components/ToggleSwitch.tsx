import { S } from "../theme";

interface Props {
  active: boolean;
  onChange: (active: boolean) => void;
  label?: string;
}

export function ToggleSwitch({ active, onChange, label }: Props) {
  return (
    <div
      role="switch"
      aria-checked={active}
      aria-label={label}
      tabIndex={0}
      style={S.toggle(active)}
      onClick={() => onChange(!active)}
      onKeyDown={(e) => {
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
