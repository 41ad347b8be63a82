// The choice controls of the settings screens: a labelled select of options and a labelled group
// of radio choices. Every screen here uses these two, so their look is set in one place.
import { useId } from 'react';
import { Select } from '../ui';

export interface Option {
  value: string;
  label: string;
}

// The select takes no empty value; an option for "none" (the default) stands under this one.
const NONE = '__default__';
const encode = (v: string) => (v === '' ? NONE : v);
const decode = (v: string) => (v === NONE ? '' : v);

export function SelectField({
  label,
  value,
  options,
  onChange,
  testId,
  disabled,
}: {
  label: string;
  value: string;
  options: Option[];
  onChange: (value: string) => void;
  testId?: string;
  disabled?: boolean;
}) {
  const id = useId();
  return (
    <div className="kw-field">
      <label className="kw-field__label" htmlFor={id}>
        {label}
      </label>
      <Select
        id={id}
        label={label}
        value={encode(value)}
        options={options.map((o) => ({ value: encode(o.value), label: o.label }))}
        onValueChange={(v) => onChange(decode(v))}
        disabled={disabled}
        testId={testId}
      />
    </div>
  );
}

export function RadioGroup({ label, value, options, onChange }: { label: string; value: string; options: Option[]; onChange: (value: string) => void }) {
  const name = useId();
  return (
    <fieldset className="st-radios">
      <legend className="kw-field__label">{label}</legend>
      {options.map((o) => (
        <label key={o.value} className={`st-radio${o.value === value ? ' st-radio--on' : ''}`}>
          <input type="radio" name={name} value={o.value} checked={o.value === value} onChange={() => onChange(o.value)} />
          <span>{o.label}</span>
        </label>
      ))}
    </fieldset>
  );
}
