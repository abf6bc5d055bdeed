import { useId } from "react";
import type { AudioDeviceInfo } from "../bridge";

interface Props {
  label: string;
  devices: AudioDeviceInfo[];
  value: string | null;
  onChange: (id: string | null) => void;
}

// "System Default" (no device) first, then the devices of one kind.
export function DevicePicker({ label, devices, value, onChange }: Props) {
  const id = useId();
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <select id={id} value={value ?? ""} onChange={(e) => onChange(e.target.value || null)}>
        <option value="">System Default</option>
        {devices.map((d) => (
          <option key={d.id} value={d.id}>
            {d.name}
            {d.is_default ? " (Default)" : ""}
          </option>
        ))}
      </select>
    </div>
  );
}
