import { QueryClientProvider } from '@tanstack/react-query';
import { render } from 'preact';
import { App } from './App';
import { newQueryClient } from './queries';
import './style.css';

const client = newQueryClient();

render(
  <QueryClientProvider client={client}>
    <App />
  </QueryClientProvider>,
  document.getElementById('root')!,
);
