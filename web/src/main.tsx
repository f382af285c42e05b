// Entry: adopts a handed-over token, reports the page opening, then mounts the application shell.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { setRuntimeToken } from './api';
import { analytics, buildProperties } from './analytics/analytics';
import { requiresSignIn } from './config';
import { App } from './shell/App';
import { adoptFragmentToken } from './shell/fragmentToken';
import './styles.css';

if (!requiresSignIn) {
  const token = adoptFragmentToken(
    window.location,
    (() => {
      try {
        return window.sessionStorage;
      } catch {
        return undefined;
      }
    })(),
    (url) => window.history.replaceState(null, '', url),
  );
  if (token) setRuntimeToken(token);
}

analytics.capture('app_opened', buildProperties());

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
