// The application shell lives in shell/; this keeps the entry name stable.
export { App } from './shell/App';
