// The application shell; views join as they are built.
export function App() {
  return (
    <main className="app">
      <h1>Mavo</h1>
      <p>Workspace interface is starting up.</p>
    </main>
  );
}
