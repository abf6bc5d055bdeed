// What the recorder tells of the recording in progress: an alert while sound is not recorded or
// saved, a calm note when the news is only that a track goes on again.
export function SavingNotice(props: { text: string; calm: boolean }) {
  if (props.calm) {
    return (
      <p className="saving-note saving-good" role="status">
        {props.text}
      </p>
    );
  }
  return (
    <p className="error-text saving-note" role="alert">
      {props.text}
    </p>
  );
}
