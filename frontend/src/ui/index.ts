// The shared components; see README.md in this folder.
export { Button, IconButton, type ButtonKind, type ButtonProps, type IconButtonProps } from './Button';
export { Field, Input, TextArea } from './Field';
export { Badge, Card, EmptyState, Skeleton, type BadgeTone } from './Surface';
export { AlertDialog, ConfirmDialog, Dialog, DialogError, DialogFooter, type ConfirmDialogProps, type DialogProps } from './Dialog';
export { Menu, MenuItem, MenuLabel, MenuSeparator, RowMenu, type RowMenuItem } from './Menu';
export { Popover, PopoverClose } from './Popover';
export { Select, type SelectGroup, type SelectOption } from './Select';
export { Tooltip } from './Tooltip';
export { useFeedback, type ConfirmOptions, type PromptOptions } from './Feedback';
