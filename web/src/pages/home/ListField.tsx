import { useState } from 'preact/hooks';

// A list of short texts edited as one per line (commas also separate); the
// text stays as typed while the list follows it.
export function ListField({
  label,
  value,
  placeholder,
  onChange,
}: {
  label: string;
  value: string[];
  placeholder?: string;
  onChange: (list: string[]) => void;
}) {
  const [text, setText] = useState(value.join('\n'));
  return (
    <label>
      {label}
      <textarea
        rows={3}
        value={text}
        placeholder={placeholder}
        onInput={(e) => {
          setText(e.currentTarget.value);
          onChange(
            e.currentTarget.value
              .split(/[\n,]/)
              .map((entry) => entry.trim())
              .filter((entry) => entry !== ''),
          );
        }}
      />
    </label>
  );
}
