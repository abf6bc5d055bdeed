import { Component, type ErrorInfo, type ReactNode } from "react";

interface State {
  error: Error | null;
}

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: Error): State {
    return { error };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    console.error("ErrorBoundary caught an error:", error, info.componentStack);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="crash">
        <div className="crash-card">
          <h1>Something went wrong</h1>
          <p>An unexpected error occurred. You can try to continue or reload the app.</p>
          <pre className="crash-message">{error.message}</pre>
          <div className="row">
            <button className="btn" onClick={() => window.location.reload()}>
              Reload
            </button>
            <button className="btn btn-gold" onClick={() => this.setState({ error: null })}>
              Continue
            </button>
          </div>
        </div>
      </div>
    );
  }
}

// Script errors outside React's drawing only reach the console.
export function installGlobalErrorLogging(): void {
  window.addEventListener("error", (event) => {
    console.error("[global onerror]", event.message, event.error);
  });
  window.addEventListener("unhandledrejection", (event) => {
    console.error("[unhandled promise rejection]", event.reason);
  });
}
