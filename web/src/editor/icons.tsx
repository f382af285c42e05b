// Small line icons of the editor, drawn in the current text colour.
import type { ReactNode } from 'react';

function Icon({ children, size = 14 }: { children: ReactNode; size?: number }) {
  return (
    <svg className="icon" width={size} height={size} viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.4"
      strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      {children}
    </svg>
  );
}

export const FolderIcon = () => <Icon><path d="M1.8 4.2h4.4l1.4 1.6h6.6v7H1.8z" /></Icon>;
export const FileIcon = () => <Icon><path d="M4 1.8h5.2l3 3v9.4H4z" /><path d="M9 1.8v3.2h3.2" /></Icon>;
export const KeyIcon = () => <Icon><circle cx="5.2" cy="10.8" r="2.6" /><path d="M7.1 9 13 3.1M11 5.1l1.6 1.6M9.6 6.5l1.2 1.2" /></Icon>;
export const CopyIcon = () => <Icon><rect x="5" y="5" width="8.5" height="8.5" rx="1.3" /><path d="M3 10.5V3.8c0-.5.4-.8.8-.8h6.7" /></Icon>;
export const CheckIcon = () => <Icon><path d="m3 8.5 3.2 3.2L13 4.8" /></Icon>;
export const Chevron = ({ open }: { open: boolean }) => <Icon size={12}><path d={open ? 'm4 6 4 4 4-4' : 'm6 4 4 4-4 4'} /></Icon>;
export const EyeIcon = ({ crossed }: { crossed: boolean }) => (
  <Icon>
    <path d="M1.5 8s2.4-4.5 6.5-4.5S14.5 8 14.5 8 12.1 12.5 8 12.5 1.5 8 1.5 8z" />
    <circle cx="8" cy="8" r="2" />
    {crossed && <path d="m2.5 13.5 11-11" />}
  </Icon>
);
