// End-to-end harness: the coding agents panel of one machine against the real control plane.
import { useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { api, errorText, setRuntimeToken } from '../../src/api';
import type { LocalCredentialStatus, ToolchainScan } from '../../src/api/types';
import { ToolchainPanel } from '../../src/tools';
import '../../src/styles.css';

const params = new URLSearchParams(window.location.search);
setRuntimeToken(params.get('token') ?? '');
const alias = params.get('alias') ?? 'box';

function Harness() {
  const [scan, setScan] = useState<ToolchainScan | null>(null);
  const [creds, setCreds] = useState<LocalCredentialStatus[] | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    api.remoteToolchain(alias, true).then((r) => setScan(r.scan), (e) => setError(errorText(e)));
    api.localCredentials().then((r) => setCreds(r.tools), () => setCreds([]));
  }, []);
  return (
    <div className="screen">
      {error && <p className="error-line">{error}</p>}
      <ToolchainPanel scan={scan} context={{ alias, localCredentials: creds, onScan: setScan }} />
    </div>
  );
}

createRoot(document.getElementById('root')!).render(<Harness />);
